#include "initial_command.hpp"

#include <algorithm>
#include <filesystem>

#include "pty_io.hpp"

namespace mirel::pty_host {

namespace initial_command {

namespace {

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
    body = replace_all(command, "\\", "\\\\");
  } else if (one_of(name, {"sh", "dash", "bash", "zsh", "ksh", "ksh93"}) || name.starts_with("bash-") ||
             name.starts_with("zsh-")) {
    body = std::string(command);
  } else {
    return out;  // a shell we do not know how to quote for: typed as it is
  }
  const char* prefix = one_of(name, {"sh", "dash", "ksh", "ksh93"}) ? "command eval" : "builtin eval";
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

void InitialCommand::type(PtyWriteHandle& pty) {
  if (delivered_.exchange(true)) return;
  std::string bytes = initial_command::typed_bytes(command_);
  pty.send_blocking(PtyBuffer(bytes.begin(), bytes.end()));
}

void InitialCommand::poll(bool attached, PtyWriteHandle& pty) {
  if (delivered()) return;
  bool ready = bracketed();
  if (!ready) {
    std::lock_guard lk(readiness_mu_);
    ready = first_printable_ && Clock::now() - *first_printable_ >= ready_delay_;
  }
  if (ready && attached) type(pty);
}

void InitialCommand::on_output(std::span<const uint8_t> chunk, PtyWriteHandle& pty) {
  if (delivered()) return;
  constexpr size_t kKeep = initial_command::kBracketedPasteOn.size() - 1;
  carry_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  if (carry_.find(initial_command::kBracketedPasteOn) != std::string::npos) {
    command_.bracketed->store(true);
    carry_.clear();
    if (client_current_ && client_current_()) type(pty);
    return;
  }
  if (std::any_of(chunk.begin(), chunk.end(), [](uint8_t b) { return b >= 0x20 && b <= 0x7e; })) {
    std::lock_guard lk(readiness_mu_);
    if (!first_printable_) first_printable_ = Clock::now();
  }
  if (carry_.size() > kKeep) carry_.erase(0, carry_.size() - kKeep);
}

}  // namespace mirel::pty_host
