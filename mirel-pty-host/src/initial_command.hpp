// The initial command: typed into the shell once, when the shell is ready.
//
// This form prepares nothing and delivers nothing.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace mirel::pty_host {

class PtyWriteHandle;

class InitialCommand {
 public:
  // Prepares `command` for the shell named by `shell`.
  static std::shared_ptr<InitialCommand> prepare(const std::string& shell, const std::string& command);

  bool delivered() const { return delivered_.load(); }
  // The main loop's delivery poll, once per round while undelivered.
  void poll(bool attached, PtyWriteHandle& pty);
  // The reader's readiness step, for each chunk of output while undelivered.
  void on_output(std::span<const uint8_t> chunk, PtyWriteHandle& pty);

 private:
  std::atomic<bool> delivered_{true};
};

}  // namespace mirel::pty_host
