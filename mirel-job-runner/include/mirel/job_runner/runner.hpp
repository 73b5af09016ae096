// The job runner: runs the one job a job directory describes and leaves in that directory
// what the agent needs to follow it (lock, runner receipt, output log, exit receipt).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>

#include "mirel/support/error.hpp"

namespace mirel::job_runner::runner {

using namespace std::chrono_literals;

// The runner's time constants; tests shorten them.
struct RunnerTiming {
  std::chrono::milliseconds poll = 200ms;          // waiter polls and the checks between them
  std::chrono::milliseconds kill_grace = 5000ms;   // after SIGTERM, and between SIGKILLs
  std::chrono::milliseconds drain = 3000ms;        // waiting for the output pumps at the end
  std::chrono::milliseconds lock_retry = 20ms;
  std::chrono::milliseconds lock_wait = 2000ms;
  std::chrono::milliseconds exit_retry = 1000ms;   // between attempts to write exit.json
  int exit_attempts = 600;
};

// The whole life of one job. The process becomes the leader of a new session and takes
// over SIGTERM, SIGINT, SIGHUP and SIGPIPE for itself. The error's text is what the caller
// writes into runner.err.
std::expected<void, mirel::support::Error> run(const std::filesystem::path& dir, const RunnerTiming& timing = {});

}  // namespace mirel::job_runner::runner
