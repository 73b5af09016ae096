/*
 * Quotes a command for the named shell and sends it once, on one of two paths. on_output searches
 * the shell's output for the bracketed-paste switch and types at once when a client is current;
 * otherwise it notes when printable output began. poll uses that time, or a switch seen earlier,
 * to type when a client is attached. Both end in type, where an atomic exchange lets one caller
 * through. The mutex guards just the timestamp, because the carry belongs to the reader thread.
 */
#include "initial_command.hpp"

#include <algorithm>
#include <filesystem>

#include "mirel/support/encoding.hpp"
#include "mirel/support/wiping.hpp"
#include "pty_io.hpp"

namespace mirel::pty_host {

namespace initial_command {

namespace {

// Works left to right and does not rescan what it inserts, so a replacement may contain the
// searched text, as '\'' does. `from` must not be empty: an empty match would leave pos where it
// is and the loop would not end.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos)).append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

PreparedCommand prepare(std::string_view shell, std::string_view command) {
  const std::string name = std::filesystem::path(shell).filename().string();
  const bool fish = name == "fish" || name.starts_with("fish-");
  const bool needs_wrap =
      command.find_first_of("\t\r\n!^") != std::string_view::npos || (fish && command.find('\\') != std::string_view::npos);

  PreparedCommand out;
  out.text = std::string(command);
  if (!needs_wrap) return out;

  std::string body;
  if (fish) {
    // Inside fish single quotes a doubled backslash stands for one. This runs before the quote
    // replacement below, whose own backslashes must stay single.
    body = replace_all(command, "\\", "\\\\");
  } else if (one_of(name, {"sh", "dash", "bash", "zsh", "ksh", "ksh93"}) || name.starts_with("bash-") ||
             name.starts_with("zsh-")) {
    body = std::string(command);
  } else {
    return out;  // a shell we do not know how to quote for: typed as it is
  }
  // Either prefix gets past a function or alias called eval; sh and dash have no `builtin`, hence
  // `command`.
  const char* prefix = one_of(name, {"sh", "dash", "ksh", "ksh93"}) ? "command eval" : "builtin eval";
  // With zsh, echo 'hi!' becomes builtin eval 'echo '\''hi!'\'''.
  out.text = std::string(prefix) + " '" + replace_all(body, "'", "'\\''") + "'";
  out.wrapped = true;
  return out;
}

std::string typed_bytes(const PreparedCommand& command) {
  // Only the eval wrapper goes in as a paste; an unwrapped command is always typed plainly.
  if (command.wrapped && command.bracketed->load()) return "\x1b[200~" + command.text + "\x1b[201~\r";
  return command.text + "\r";
}

}  // namespace initial_command

std::shared_ptr<InitialCommand> InitialCommand::prepare(const std::string& shell, const std::string& command,
                                                        std::function<bool()> client_current,
                                                        std::chrono::milliseconds ready_delay) {
  return std::make_shared<InitialCommand>(initial_command::prepare(shell, command), std::move(client_current),
                                          ready_delay);
}

InitialCommand::InitialCommand(initial_command::PreparedCommand command, std::function<bool()> client_current,
                               std::chrono::milliseconds ready_delay)
    : command_(std::move(command)), client_current_(std::move(client_current)), ready_delay_(ready_delay) {}

InitialCommand::~InitialCommand() { support::wipe(carry_.data(), carry_.size()); }

void InitialCommand::type(PtyWriteHandle& pty) {
  // The flag changes before the send, so delivered() means that a thread has claimed the command,
  // not that its bytes are written.
  if (delivered_.exchange(true)) return;
  std::string bytes = initial_command::typed_bytes(command_);
  pty.send_blocking(PtyBuffer(bytes.begin(), bytes.end()));
}

void InitialCommand::poll(bool attached, PtyWriteHandle& pty) {
  if (delivered()) return;
  // A switch that arrived while no client was current counts here without any delay.
  bool ready = bracketed();
  if (!ready) {
    std::lock_guard lk(readiness_mu_);
    ready = first_printable_ && Clock::now() - *first_printable_ >= ready_delay_;
  }
  if (ready && attached) type(pty);
}

void InitialCommand::on_output(std::span<const uint8_t> chunk, PtyWriteHandle& pty) {
  if (delivered()) return;
  using initial_command::kBracketedPasteOn;
  const auto pattern = support::bytes_of(kBracketedPasteOn);
  // The switch lies wholly in the chunk, or begins in the carry and ends in the chunk's first
  // bytes: the join of the carry and that head is at most twice the carry, on the stack.
  std::array<uint8_t, 2 * kCarry> join{};
  // A split switch has at least one byte in the carry, so at most 7 of its 8 bytes are in the
  // chunk.
  const size_t head = std::min(chunk.size(), kCarry);
  std::copy_n(carry_.begin(), carry_len_, join.begin());
  std::copy_n(chunk.begin(), head, join.begin() + static_cast<std::ptrdiff_t>(carry_len_));
  const std::span<const uint8_t> joined(join.data(), carry_len_ + head);
  const bool found = std::ranges::search(joined, pattern).size() != 0 ||
                     std::ranges::search(chunk, pattern).size() != 0;
  support::wipe(join.data(), join.size());
  if (found) {
    // Set before type, since typed_bytes reads the flag to choose the framing.
    command_.bracketed->store(true);
    support::wipe(carry_.data(), carry_.size());
    carry_len_ = 0;
    if (client_current_ && client_current_()) type(pty);
    return;
  }
  if (std::any_of(chunk.begin(), chunk.end(), [](uint8_t b) { return b >= 0x20 && b <= 0x7e; })) {
    std::lock_guard lk(readiness_mu_);
    if (!first_printable_) first_printable_ = Clock::now();
  }
  // Keep the last kCarry bytes of the carry followed by the chunk.
  if (chunk.size() >= kCarry) {
    std::copy_n(chunk.end() - static_cast<std::ptrdiff_t>(kCarry), kCarry, carry_.begin());
    carry_len_ = kCarry;
    return;
  }
  // With 5 carried bytes and a chunk of 4, keep_old is min(5, 7 - 4) = 3: the last 3 old bytes
  // move to the front and the chunk fills the other 4.
  const size_t keep_old = std::min(carry_len_, kCarry - chunk.size());
  std::copy(carry_.begin() + static_cast<std::ptrdiff_t>(carry_len_ - keep_old),
            carry_.begin() + static_cast<std::ptrdiff_t>(carry_len_), carry_.begin());
  std::copy(chunk.begin(), chunk.end(), carry_.begin() + static_cast<std::ptrdiff_t>(keep_old));
  carry_len_ = keep_old + chunk.size();
  support::wipe(carry_.data() + carry_len_, carry_.size() - carry_len_);
}

}  // namespace mirel::pty_host
