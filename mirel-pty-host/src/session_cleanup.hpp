// Ending the shell's session when the host ends normally.
//
// Every process of the shell's session gets SIGHUP and SIGCONT; those that do not go are
// killed; processes that ignore SIGHUP (a job detached with nohup) are spared. When the
// shell does not lead a session of its own, only the shell is signalled. A process is
// signalled only through a pin on it (a pidfd), after its start time, liveness and
// session have been read again while the pin is held, so a reused process id is never hit.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "mirel/support/error.hpp"
#include "pty.hpp"
#include "session_process.hpp"

namespace mirel::pty_host {

struct CleanupTimings {
  std::chrono::milliseconds hang_up_wait{3000};  // how long hung-up processes may take to go
  std::chrono::milliseconds shell_wait{4000};    // from the start until the shell must be gone
  std::chrono::milliseconds poll{50};
  int kill_rounds = 3;
};

// The shell as cleanup sees it: its non-blocking exit query and the facility's kill.
class ShellControl {
 public:
  virtual ~ShellControl() = default;
  virtual std::expected<std::optional<int>, support::Error> try_wait() = 0;
  virtual std::expected<void, support::Error> kill() = 0;
};

struct SessionMember {
  int32_t pid = 0;
  ProcessInfo info;
};

class SessionCleanup {
 public:
  // Made right after the shell starts, so its start time is recorded while it surely runs.
  explicit SessionCleanup(int32_t pid, std::shared_ptr<ProcessTable> table = system_process_table(),
                          CleanupTimings timings = {});

  // The live members of the shell's session, in listing order.
  std::expected<std::vector<SessionMember>, support::Error> members() const;

  // Sends `signal` to a member that is still the process it was when listed (same start
  // time), alive, not ignoring SIGHUP and still in session `sid`; whether it was sent.
  bool signal_member(int32_t sid, const SessionMember& member, int signal) const;

  // The fallback when the shell does not lead its own session: SIGHUP and SIGCONT to the
  // shell alone, then wait until it goes or the deadline passes.
  void cleanup_child(ShellControl& child, std::chrono::steady_clock::time_point deadline) const;

  // The whole clean-up, at the first step of shutdown.
  void cleanup(Child& child) const;
  void cleanup(ShellControl& child) const;

  bool owns_session() const { return owns_session_; }
  int32_t sid() const { return sid_; }
  const std::optional<StartTime>& birth() const { return birth_; }

 private:
  // Whether the shell's pid still names the shell: alive, not ignoring SIGHUP, same start.
  bool shell_still_ours() const;
  // The kill rounds; the size of the killed set, or 0 when a listing failed.
  size_t kill_survivors() const;

  std::shared_ptr<ProcessTable> table_;
  CleanupTimings timings_;
  std::optional<StartTime> birth_;
  bool owns_session_ = false;
  int32_t sid_ = 0;
  int32_t pid_ = 0;
};

}  // namespace mirel::pty_host
