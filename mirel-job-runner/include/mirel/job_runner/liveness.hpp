// The job directory's liveness lock: held exclusively for the runner's whole life, so the
// agent (and a second runner) can tell that a runner lives.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>

#include "mirel/os/unique_fd.hpp"
#include "mirel/support/error.hpp"

namespace mirel::job_runner::liveness {

inline constexpr const char* kLockFile = "runner.lock";
inline constexpr const char* kOwnedElsewhere = "another runner owns this job";

// Holds the lock until destroyed (closing the file releases it).
class RunnerLock {
 public:
  explicit RunnerLock(mirel::os::UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  mirel::os::UniqueFd fd_;
};

// Opens (creating with mode 0600) `dir`/runner.lock and takes an exclusive lock on it,
// trying again every `retry` while another process holds it, for at most `wait`.
std::expected<RunnerLock, mirel::support::Error> acquire(const std::filesystem::path& dir,
                                                        std::chrono::milliseconds retry,
                                                        std::chrono::milliseconds wait);

}  // namespace mirel::job_runner::liveness
