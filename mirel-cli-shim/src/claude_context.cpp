/*
 * Decides whether a launch gets the configured plugin folder and, if so, puts it at the front of
 * the arguments. prepare runs a series of checks on the configuration, the terminal, the paths and
 * the arguments, and last asks the tool for its version. That question goes through probe::probe,
 * which runs a command with its output in a temporary file, under a deadline and a size limit, and
 * hands the text to a judge. A failed check means the launch goes on with its arguments unchanged.
 */
#include "mirel/cli_shim/claude_context.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "mirel/cli_shim/file_read.hpp"
#include "mirel/cli_shim/text.hpp"
#include "mirel/support/encoding.hpp"
#include "mirel/support/random.hpp"

namespace mirel::cli_shim::claude_context {
namespace {

// Matched against the text before '=', so "--print=x" counts too.
constexpr std::array<std::string_view, 8> NON_INTERACTIVE_FLAGS = {
    "-p", "-h", "-v", "--help", "--bare", "--safe", "--print", "--version",
};

constexpr std::array<std::string_view, 19> REQUIRED_VALUE_OPTIONS = {
    "--model",      "--agent",        "--permission-mode", "--settings",     "--setting-sources",
    "--plugin-dir", "--tools",        "--allowedTools",    "--disallowedTools", "--add-dir",
    "--append-system-prompt", "--system-prompt", "--output-format", "--input-format", "--debug-file",
    "--mcp-config", "--max-budget-usd", "--max-turns",     "--session-id",
};

// The next argument is taken as the value only when it does not begin with '-'.
constexpr std::array<std::string_view, 2> OPTIONAL_VALUE_OPTIONS = {"-r", "--resume"};

constexpr std::array<std::string_view, 21> MANAGEMENT_COMMANDS = {
    "auth",    "logs",    "agents",  "attach", "doctor", "import", "gateway",     "install", "auto-mode", "mcp",
    "plugin",  "plugins", "purge",   "respawn", "rm",    "setup-token", "stop",   "kill",    "ultrareview",
    "update",  "upgrade",
};

template <size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view word) {
  for (auto entry : list) {
    if (entry == word) return true;
  }
  return false;
}

// Accepts plain decimal digits only, without sign or space. A number above 4294967295 fails in
// from_chars and does not wrap round.
bool parse_u32(std::string_view digits, uint32_t& out) {
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return ec == std::errc() && end == digits.data() + digits.size();
}

// stat follows links, so a link to a directory counts. The NUL test comes first because c_str()
// would otherwise check a shortened path.
bool is_directory(const std::string& path) {
  struct stat st {};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Takes an object with both keys as strings, other keys being ignored, or an array of exactly two
// strings in the order plugin_dir, reporter.
std::optional<Observer> decode_observer(const nlohmann::json& value) {
  if (value.is_object()) {
    const auto dir = value.find("plugin_dir");
    const auto reporter = value.find("reporter");
    if (dir == value.end() || reporter == value.end() || !dir->is_string() || !reporter->is_string()) {
      return std::nullopt;
    }
    return Observer{dir->get<std::string>(), reporter->get<std::string>()};
  }
  if (value.is_array() && value.size() == 2 && value[0].is_string() && value[1].is_string()) {
    return Observer{value[0].get<std::string>(), value[1].get<std::string>()};
  }
  return std::nullopt;
}

// Walks the arguments, stepping over option values so that they are not taken for commands. In
// "--model x mcp", x is skipped and mcp is the first positional, so the answer is false; in
// "explain mcp" the first positional is explain, and mcp is merely prompt text.
bool interactive(std::span<const std::string> args) {
  bool seen_positional = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Everything after "--" is positional text, so no later flag or command word can change the
    // answer.
    if (arg == "--") return true;
    const auto token = text::token_of(arg);
    if (in(NON_INTERACTIVE_FLAGS, token)) return false;
    const bool has_eq = arg.find('=') != std::string::npos;
    if (!has_eq && in(REQUIRED_VALUE_OPTIONS, token)) {
      ++i;
      continue;
    }
    if (!has_eq && in(OPTIONAL_VALUE_OPTIONS, token)) {
      if (i + 1 < args.size() && !text::starts_with_dash(args[i + 1])) ++i;
      continue;
    }
    if (!seen_positional && !text::starts_with_dash(arg)) {
      seen_positional = true;
      if (in(MANAGEMENT_COMMANDS, arg)) return false;
    }
  }
  return true;
}

bool supported(std::string_view version_text) {
  const auto word = text::first_word(version_text);
  if (word.empty()) return false;
  std::array<uint32_t, 3> parts{};
  size_t count = 0;
  std::string_view rest = word;
  for (;;) {
    const size_t dot = rest.find('.');
    // The count is tested first, so a fourth part is refused before it could be written past the
    // end of `parts`.
    if (count == parts.size() || !parse_u32(rest.substr(0, dot), parts[count])) return false;
    ++count;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (count != 3) return false;
  const auto [major, minor, patch] = parts;
  if (major != 2) return major > 2;
  if (minor != 1) return minor > 1;
  return patch >= 288;
}

namespace probe {

// Process id, time and eight random bytes make a clash unlikely; should one happen, the exclusive
// open in probe fails and the probe counts as negative.
std::string default_output_path() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const long long nanos =
      since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  std::array<uint8_t, 8> random{};
  support::fill_random(random);
  return (dir / fmt::format("mirel-context-version-{}-{}-{}", ::getpid(), nanos, support::hex_encode(random)))
      .string();
}

// True only when the command exits with status zero within the limits and `judge` accepts its
// output. Every failure gives false.
bool probe(const child_process::Command& command, const std::function<bool(std::string_view)>& judge,
           const Settings& settings) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + settings.deadline;
  const std::string path = settings.output_path ? settings.output_path() : default_output_path();
  if (path.find('\0') != std::string::npos) return false;
  // Signals that would end the shim are held until the child is gone and the file removed.
  child_process::ProbeSignalBlock block;
  // O_EXCL refuses a name that already exists, links included, so an existing file is never
  // written to, nor removed by the unlink below.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;

  bool verdict = false;
  const auto child = child_process::spawn_probe(command, fd, block.previous_mask());
  if (child) {
    for (;;) {
      const auto state = child_process::peek_child(*child);
      if (state == child_process::ChildState::ExitedZero) {
        // Reading one byte past the limit tells output of exactly max_output bytes, which is
        // accepted, from longer output, which is not.
        const auto output = pread_up_to(fd, 0, settings.max_output + 1);
        verdict = output && output->size() <= settings.max_output && judge(text::lossy_utf8(*output));
        break;
      }
      if (state != child_process::ChildState::Running) break;
      // The child's state is looked at before the clock, so a child that has already finished is
      // still judged even if the deadline has just passed.
      if (Clock::now() >= deadline || block.interrupted()) break;
      struct stat st {};
      // The size is watched during the run too, so a child that keeps writing is stopped before
      // the deadline.
      if (::fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) > settings.max_output) break;
      std::this_thread::sleep_for(settings.poll_interval);
    }
    // Needed after a normal exit as well: peek_child does not reap, and processes the child left
    // behind in its group must end too.
    child_process::kill_group_and_reap(*child);
  }
  ::close(fd);
  ::unlink(path.c_str());
  return verdict;
}

}  // namespace probe

bool probe_version(const std::string& real_path, const Environment& env, const probe::Settings& settings) {
  const child_process::Command command{real_path, {"--version"}, env};
  return probe::probe(command, supported, settings);
}

// Returns the reporter's path when the plugin folder was added. `args` is changed only after the
// last check, so an empty result leaves it as it was.
std::optional<std::string> prepare(const std::optional<nlohmann::json>& observer_value,
                                   std::vector<std::string>& args, const PrepareContext& context) {
  if (!observer_value) return std::nullopt;
  auto observer = decode_observer(*observer_value);
  if (!observer) return std::nullopt;
  if (!context.in_agent_terminal) return std::nullopt;
  if (!is_directory(observer->plugin_dir) || !is_regular_file(observer->reporter)) return std::nullopt;
  if (!interactive(args)) return std::nullopt;
  // This check starts a process and may wait for the whole deadline, so it comes after those that
  // cost little.
  if (!probe_version(context.real_path, context.probe_env, context.settings)) return std::nullopt;
  // At the front, the option cannot land behind a "--" or become the value of another option.
  args.insert(args.begin(), {"--plugin-dir", observer->plugin_dir});
  return std::move(observer->reporter);
}

}  // namespace mirel::cli_shim::claude_context
