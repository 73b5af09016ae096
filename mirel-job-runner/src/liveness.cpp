#include "mirel/job_runner/liveness.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

namespace mirel::job_runner::liveness {

using mirel::support::Error;

std::expected<RunnerLock, Error> acquire(const std::filesystem::path& dir, std::chrono::milliseconds retry,
                                         std::chrono::milliseconds wait) {
  const auto path = dir / kLockFile;
  // Close-on-exec: a job that outlives its runner must not keep the job looking alive.
  mirel::os::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(Error::from_errno("open " + path.string(), errno));
  // The mode given at creation is cut by the umask; the lock is as private as the other files.
  (void)::fchmod(fd.get(), 0600);
  const auto first_try = std::chrono::steady_clock::now();
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return RunnerLock(std::move(fd));
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return std::unexpected(Error::from_errno("lock " + path.string(), err));
    if (std::chrono::steady_clock::now() - first_try >= wait) return std::unexpected(Error(kOwnedElsewhere));
    std::this_thread::sleep_for(retry);
  }
}

}  // namespace mirel::job_runner::liveness
