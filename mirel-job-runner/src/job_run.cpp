#include "mirel/job_runner/job_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "mirel/job_runner/runner.hpp"

namespace mirel::job_runner {
namespace {

// The failure text for the agent, written in place; a failure to write it changes nothing.
void write_runner_err(const std::filesystem::path& dir, const std::string& text) {
  const auto path = dir / "runner.err";
  // It can quote the job specification, so it is as private as the other job files.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  std::string line = text + "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

void exit_if_job_run(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--job-run") != 0) return;
  if (argc < 3) ::_exit(2);
  const std::filesystem::path dir = argv[2];
  std::expected<void, mirel::support::Error> result;
  try {
    result = runner::run(dir);
  } catch (const std::bad_alloc&) {
    // A job specification too large for the memory at hand; nothing else throws here.
    write_runner_err(dir, "out of memory");
    ::_exit(1);
  }
  if (!result) {
    write_runner_err(dir, result.error().display_chain());
    ::_exit(1);
  }
  // Pumps held open by a lingering process may still run: end without waiting for them.
  ::_exit(0);
}

}  // namespace mirel::job_runner
