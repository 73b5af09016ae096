// Ending the shell's session when the host ends.
//
// This form signals the shell alone: SIGHUP, then SIGKILL.
#pragma once

#include <cstdint>

#include "pty.hpp"

namespace mirel::pty_host {

class SessionCleanup {
 public:
  explicit SessionCleanup(int32_t pid) : pid_(pid < 0 ? 0 : pid) {}
  void cleanup(Child& child);

 private:
  int32_t pid_;
};

}  // namespace mirel::pty_host
