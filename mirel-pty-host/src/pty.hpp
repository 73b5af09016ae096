// The pseudo-terminal facility: open a pair, spawn the shell on its slave side as the
// leader of a new session, resize, and wait for or kill the child.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "mirel/support/error.hpp"
#include "fd_io.hpp"

namespace mirel::pty_host {

struct PtyPair {
  UniqueFd master;
  UniqueFd slave;
};

std::expected<PtyPair, support::Error> open_pty(uint16_t rows, uint16_t cols);
std::expected<void, support::Error> resize_pty(int master, uint16_t rows, uint16_t cols);

struct SpawnRequest {
  std::string program;             // looked up on PATH when it has no slash
  std::vector<std::string> args;   // without argv[0]
  std::string cwd;                 // replaced by the home directory when not a directory
  std::vector<std::string> env;    // "KEY=value" entries, the whole environment
};

// The shell child. It is signalled through a pidfd opened while the child was certainly
// unreaped, and never once its exit has been collected, so a recycled pid cannot be hit.
class Child {
 public:
  // `pid` must be an unreaped child of this process.
  explicit Child(pid_t pid);
  pid_t pid() const { return pid_; }

  // Non-blocking: nothing while running; the exit status, or 1 when ended by a signal.
  std::expected<std::optional<int>, support::Error> try_wait();

  // SIGHUP, then up to five checks 50 ms apart, then SIGKILL (and a final reap). An error
  // when a signal cannot be sent.
  std::expected<void, support::Error> kill();

  bool reaped() const { return exit_code_.has_value(); }

 private:
  bool signal(int sig);

  pid_t pid_;
  UniqueFd pidfd_;
  std::optional<int> exit_code_;
};

// Starts `req` on `slave` in a new session with the terminal as controlling terminal,
// default dispositions for SIGHUP, SIGINT, SIGTERM and SIGPIPE, an empty signal mask and
// no descriptors beyond 0 to 2.
std::expected<Child, support::Error> spawn_on_pty(const SpawnRequest& req, int slave);

}  // namespace mirel::pty_host
