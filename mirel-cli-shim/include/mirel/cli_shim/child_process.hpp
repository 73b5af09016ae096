// Starting and ending the shim's children: the tool itself, and the short probe runs of the
// tool ("--help", "--version") that live in a process group of their own.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "mirel/cli_shim/environment.hpp"

namespace mirel::cli_shim::child_process {

// What to run: argument zero is the program path itself.
struct Command {
  std::string program;
  std::vector<std::string> args;  // after argument zero
  Environment env;
};

// True when some part of the command holds a NUL byte, which exec would silently cut short.
bool has_nul_byte(const Command& command);

// While a probe child runs, the signals that would end the shim at once (SIGINT, SIGQUIT,
// SIGTERM, SIGHUP) are held back, so the shim can kill the probe's group and remove its file
// first. When the block ends, a held signal takes its usual effect.
class ProbeSignalBlock {
 public:
  ProbeSignalBlock();
  ~ProbeSignalBlock();
  ProbeSignalBlock(const ProbeSignalBlock&) = delete;
  ProbeSignalBlock& operator=(const ProbeSignalBlock&) = delete;

  // True once one of the held signals is pending.
  bool interrupted() const;
  // The mask the shim had before the block; probe children start with it.
  const sigset_t& previous_mask() const { return previous_; }

 private:
  sigset_t previous_{};
};

// Starts a probe child: input from the null device, output onto `stdout_fd`, errors to the null
// device, in a new process group that it leads. Returns the pid or the errno of the failure.
std::expected<pid_t, int> spawn_probe(const Command& command, int stdout_fd, const sigset_t& child_mask);

enum class ChildState { Running, ExitedZero, EndedOtherwise, QueryFailed };

// Whether the child has ended, without reaping it: a zombie keeps its id, so its group can
// still be signalled safely.
ChildState peek_child(pid_t child);

// Ends a probe: SIGKILL to the child's group (through the signal-target check) while the child
// still holds the id, then SIGKILL to the child, then reaps it. Errors are ignored.
void kill_group_and_reap(pid_t child);

// The shim waits for its children and needs their exit statuses. A SIGCHLD inherited as
// ignored would have the system reap them unseen, so it is put back to its default.
void keep_children_waitable();

// Runs the tool in the shim's own process group and waits for it. While it waits the shim
// ignores SIGINT and SIGQUIT; the tool starts with them as the shim inherited them, so a
// Ctrl-C reaches the tool and the shim lives to pass on its status. Returns the wait status,
// or the errno of a failed start.
std::expected<int, int> run_tool(const Command& command);

}  // namespace mirel::cli_shim::child_process
