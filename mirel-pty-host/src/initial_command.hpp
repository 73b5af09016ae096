// The initial command: typed into the new shell once, when the shell is ready and a client
// has attached.
//
// The text is made safe for the particular shell: a command that holds characters an
// interactive line editor would act on (TAB, CR, LF, "!", "^", and for fish a backslash)
// is typed as an eval of one single-quoted string. The shell counts as ready once it has
// switched bracketed paste on, or 500 ms after it first printed something. A wrapped
// command goes in as a bracketed paste when the shell asked for pastes.
//
// Exactly once: the PTY reader (on the bracketed-paste switch, while a client is current)
// and the main loop (on its delayed path) both try, and the delivered flag's one change
// from false to true decides who types it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mirel::pty_host {

class PtyWriteHandle;

namespace initial_command {

struct PreparedCommand {
  std::string text;  // what is typed, before the delivery framing
  std::shared_ptr<std::atomic<bool>> bracketed = std::make_shared<std::atomic<bool>>(false);
  bool wrapped = false;
};

// Makes `command` safe to type into the shell named by `shell` (a path or a name).
PreparedCommand prepare(std::string_view shell, std::string_view command);

// The bytes to type: a bracketed paste for a wrapped command once the shell asked for
// pastes, else the text; always ended by CR.
std::string typed_bytes(const PreparedCommand& command);

// ESC [ ? 2 0 0 4 h: the shell switching bracketed paste on.
inline constexpr std::string_view kBracketedPasteOn = "\x1b[?2004h";

}  // namespace initial_command

class InitialCommand {
  static constexpr size_t kBracketedPasteOnSize = initial_command::kBracketedPasteOn.size();

 public:
  using Clock = std::chrono::steady_clock;

  // `client_current` tells whether a client is current (the client slot is not empty).
  static std::shared_ptr<InitialCommand> prepare(const std::string& shell, const std::string& command,
                                                 std::function<bool()> client_current = {},
                                                 std::chrono::milliseconds ready_delay = std::chrono::milliseconds(500));

  InitialCommand(initial_command::PreparedCommand command, std::function<bool()> client_current,
                 std::chrono::milliseconds ready_delay);
  ~InitialCommand();
  InitialCommand(const InitialCommand&) = delete;
  InitialCommand& operator=(const InitialCommand&) = delete;

  const initial_command::PreparedCommand& command() const { return command_; }
  bool delivered() const { return delivered_.load(); }
  bool bracketed() const { return command_.bracketed->load(); }

  // The main loop's delivery poll, once per round while undelivered.
  void poll(bool attached, PtyWriteHandle& pty);
  // The reader's readiness step, for each chunk of output while undelivered. Only the
  // PTY reader thread calls it.
  void on_output(std::span<const uint8_t> chunk, PtyWriteHandle& pty);

 private:
  // Types the command unless it was typed already.
  void type(PtyWriteHandle& pty);

  initial_command::PreparedCommand command_;
  std::function<bool()> client_current_;
  std::chrono::milliseconds ready_delay_;
  std::atomic<bool> delivered_{false};
  // The readiness record: when the shell first printed a printable byte. Taken alone.
  std::mutex readiness_mu_;
  std::optional<Clock::time_point> first_printable_;
  // The reader's carry: the last bytes of earlier output, so that a paste switch split
  // across two reads is still found. Output may hold secrets: it lives in a fixed array that
  // is wiped when it is emptied and when the command goes.
  static constexpr size_t kCarry = kBracketedPasteOnSize - 1;
  std::array<uint8_t, kCarry> carry_{};
  size_t carry_len_ = 0;
};

}  // namespace mirel::pty_host
