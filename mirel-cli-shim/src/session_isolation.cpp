/*
 * Turns a JSON value into a rule about one command line flag, then answers two separate questions
 * about that rule. The first, whether a launch with given arguments should use the flag, is a
 * plain scan of the arguments. The second, whether the real program supports the flag, runs it
 * with --help in a child process and looks for the flag in the captured text. That run blocks the
 * caller until the child exits, the limit passes, an interruption comes or the output grows too
 * large, and only a zero exit gives text to search.
 */
#include "mirel/cli_shim/session_isolation.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "mirel/cli_shim/child_process.hpp"
#include "mirel/cli_shim/text.hpp"

namespace mirel::cli_shim {
namespace {

using nlohmann::json;

// Appends as it goes, so a bad element leaves the earlier ones in out; callers must drop the whole
// rule on false.
bool string_list(const json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  for (const auto& element : value) {
    if (!element.is_string()) return false;
    out.push_back(element.get<std::string>());
  }
  return true;
}

bool listed(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// More help text than any tool prints: past this the run is taken as broken, not as support.
constexpr size_t MAX_HELP_BYTES = size_t{1} << 20;

enum class Drain { More, Ended, TooMuch };

// Reads what the pipe holds without blocking, never keeping more than MAX_HELP_BYTES.
Drain drain(int fd, std::string& out) {
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      // Tested before the append, so a chunk that would cross the limit is dropped whole and out
      // never exceeds it.
      if (out.size() + static_cast<size_t>(n) > MAX_HELP_BYTES) return Drain::TooMuch;
      out.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN: more may come; 0 or a hard error: nothing more will.
    return n < 0 && errno == EAGAIN ? Drain::More : Drain::Ended;
  }
}

// Owns one descriptor and cannot be copied, so no two guards close the same number. Storing -1
// after a close makes a second reset, or the destructor after an early reset, do nothing.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() { reset(); }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The help run: own process group, empty input, output captured through a pipe, errors
// discarded, and a deadline after which the whole group is killed.
std::optional<std::string> run_help(const std::string& real_path, const Environment& env,
                                    std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  // Taken before the spawn, so the time spent starting the child counts against the limit.
  const auto deadline = Clock::now() + limit;
  int fds[2];
  // Close-on-exec keeps both ends out of other programs. Only the read end is made non-blocking
  // below, so the child still writes to an ordinary blocking pipe.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  FdGuard read_end(fds[0]);
  FdGuard write_end(fds[1]);
  ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);

  // Must exist before the spawn, which takes the mask it saved, and must outlive the loop, which
  // asks it about interruptions.
  child_process::ProbeSignalBlock block;
  const child_process::Command command{real_path, {"--help"}, env};
  const auto child = child_process::spawn_probe(command, write_end.get(), block.previous_mask());
  // While this process holds a write end, the pipe never reports its end, even after the child has
  // exited.
  write_end.reset();
  if (!child) return std::nullopt;

  std::string output;
  bool open = true;
  auto state = child_process::ChildState::Running;
  for (;;) {
    if (open) {
      const auto drained = drain(read_end.get(), output);
      if (drained == Drain::TooMuch) {
        child_process::kill_group_and_reap(*child);
        return std::nullopt;
      }
      open = drained == Drain::More;
    }
    // Looked at after the drain, so output written between the two steps is left for the last
    // drain below.
    state = child_process::peek_child(*child);
    if (state != child_process::ChildState::Running) break;
    const auto now = Clock::now();
    if (now >= deadline || block.interrupted()) break;
    // Wake for output, or after a short tick to look at the child again. Once the output has
    // ended, the child is about to exit: look again soon.
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // The cast rounds down, so the added 1 avoids a zero wait just before the deadline: with 3.7
    // ms left, remaining is 3 and the tick is 4.
    const int tick = static_cast<int>(std::min<long long>(open ? 10 : 1, remaining + 1));
    pollfd pfd{read_end.get(), POLLIN, 0};
    ::poll(&pfd, open ? 1 : 0, tick);
  }
  // Reached on a normal exit too. After a timeout or interruption state is still Running, so the
  // next check refuses the output.
  child_process::kill_group_and_reap(*child);
  if (state != child_process::ChildState::ExitedZero) return std::nullopt;
  if (open && drain(read_end.get(), output) == Drain::TooMuch) return std::nullopt;
  return output;
}

}  // namespace

std::optional<SessionIsolation> lenient_session_isolation(const json& value) {
  SessionIsolation rule;
  if (value.is_object()) {
    // All five keys are required, which keeps the at() calls below from throwing; other keys are
    // ignored.
    const char* keys[] = {"flag", "context_env", "passthrough_commands", "value_options", "passthrough_options"};
    for (const char* key : keys) {
      if (!value.contains(key)) return std::nullopt;
    }
    const auto& flag = value.at("flag");
    const auto& context_env = value.at("context_env");
    if (!flag.is_string() || !context_env.is_string()) return std::nullopt;
    rule.flag = flag.get<std::string>();
    rule.context_env = context_env.get<std::string>();
    if (!string_list(value.at("passthrough_commands"), rule.passthrough_commands) ||
        !string_list(value.at("value_options"), rule.value_options) ||
        !string_list(value.at("passthrough_options"), rule.passthrough_options)) {
      return std::nullopt;
    }
    return rule;
  }
  // The array form holds the same five values in the same order as the keys above, with no extra
  // entries allowed.
  if (value.is_array() && value.size() == 5) {
    if (!value[0].is_string() || !value[1].is_string()) return std::nullopt;
    rule.flag = value[0].get<std::string>();
    rule.context_env = value[1].get<std::string>();
    if (!string_list(value[2], rule.passthrough_commands) || !string_list(value[3], rule.value_options) ||
        !string_list(value[4], rule.passthrough_options)) {
      return std::nullopt;
    }
    return rule;
  }
  return std::nullopt;
}

// The first deciding argument wins. With --model as a value option and mcp as a passthrough
// command, "--model mcp chat" applies: mcp is skipped as a value and chat is the first positional.
bool SessionIsolation::applies_to(std::span<const std::string> args) const {
  bool value_next = false;
  bool seen_positional = false;
  for (const auto& raw : args) {
    if (value_next) {
      value_next = false;
      continue;
    }
    const std::string arg = text::lossy_utf8(raw);
    if (arg == "--") return true;
    for (const auto& option : passthrough_options) {
      // The size test guards the index. For --resume this matches "--resume=abc" but not
      // "--resumeX".
      if (arg == option || (arg.size() > option.size() && arg.starts_with(option) && arg[option.size()] == '=')) {
        return false;
      }
    }
    // Only the bare spelling skips the next argument; "--model=x" is not in the list and carries
    // its own value.
    if (listed(value_options, arg)) {
      value_next = true;
      continue;
    }
    if (!seen_positional && !text::starts_with_dash(arg)) {
      seen_positional = true;
      if (listed(passthrough_commands, arg)) return false;
    }
  }
  return true;
}

// Only the first word of a line counts, and it must equal the flag exactly, so a mention inside a
// sentence is no proof of support.
bool help_lists_flag(std::string_view help_text, std::string_view flag) {
  const std::string help = text::lossy_utf8(help_text);
  std::string_view rest(help);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto word = text::first_word(line);
    if (!word.empty() && word == flag) return true;
  }
  return false;
}

bool SessionIsolation::supported_by(const std::string& real_path, const Environment& env,
                                    std::chrono::milliseconds deadline) const {
  const auto help = run_help(real_path, env, deadline);
  return help.has_value() && help_lists_flag(*help, flag);
}

}  // namespace mirel::cli_shim
