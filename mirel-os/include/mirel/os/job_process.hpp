// Running a job in a process group of its own, detaching the runner from its caller,
// catching the runner's termination signals, and signalling the job's group.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirel/os/unique_fd.hpp"

namespace mirel::os {

// A job's process group. Its id is the pid of the job's first process, which leads it.
struct ProcessGroup {
  int32_t id = 0;

  // SIGTERM to the group, through the signal-target check. A refused or failed signal is
  // not reported: the caller learns the outcome by waiting for the job.
  void terminate() const;
  // SIGKILL to the group, the same way.
  void kill() const;
};

namespace job_process::unix {

enum class StdinMode { Null, Pipe };

// A prepared command. The environment is complete: nothing of the caller's is added.
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> cwd;
  StdinMode stdin_mode = StdinMode::Null;
};

// A started child: its pid (also its process group) and the parent's ends of its pipes.
// Standard output and standard error are always pipes; standard input is one when asked.
struct Child {
  pid_t pid = -1;
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;
};

// Why a command could not be started: the errno value (EINVAL for a command that cannot be
// expressed to the system, such as one holding a NUL byte) and its text.
struct SpawnError {
  int os_error = 0;
  std::string message;
};

// Starts the command as the leader of a new process group. The program is looked up on the
// command's own PATH when it has no slash (after the change of directory, so relative
// entries are relative to the job's directory); EACCES on some candidate wins over ENOENT.
// The child starts with every signal at its default disposition, an empty signal mask and
// no descriptors but 0 to 2.
std::expected<Child, SpawnError> spawn_grouped(const Command& command);

// Moves the caller into a new session (a failure is ignored) and installs the runner's
// signal handling: SIGTERM and SIGINT are recorded for take_terminate_signal, SIGHUP is
// caught and dropped, SIGPIPE is ignored (a job that closes its input early must not end the
// runner) and SIGCHLD is at its default, so the job's exit can be waited for.
void detach_from_caller();

// The number of the last termination signal (15 or 2) received since the previous call.
std::optional<int> take_terminate_signal();

}  // namespace job_process::unix

}  // namespace mirel::os
