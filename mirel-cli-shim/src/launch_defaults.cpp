/*
 * Builds the argument list for a launch by putting configured defaults in front of what the user
 * typed. One assemble() serves codex and the other serves the remaining tools; each returns the
 * user's arguments alone when the launch is of a kind that takes no defaults. Defaults that set a
 * permission or sandbox mode give way to the user's own choice, and the user's arguments are not
 * altered.
 */
#include "mirel/cli_shim/launch_defaults.hpp"

#include <algorithm>
#include <array>

#include "mirel/cli_shim/claude_context.hpp"
#include "mirel/cli_shim/text.hpp"
#include "mirel/cli_shim/value_options.hpp"

namespace mirel::cli_shim {

namespace launch_defaults {
// The attribute keeps the string in the program even if nothing appears to use it.
[[gnu::used]] const char SHIM_CAPABILITY_MARKER[] = "mirel-cli-shim:permission-mode-filter:v1";
}  // namespace launch_defaults

namespace {

constexpr std::array<std::string_view, 11> CLAUDE_OPTIONAL_VALUE_OPTIONS = {
    "-r", "-d", "-w", "--debug", "--cloud", "--resume", "--from-pr", "--teleport", "--worktree",
    "--remote-control", "--prompt-suggestions",
};

constexpr std::array<std::string_view, 7> CODEX_CHOICE_WORDS = {
    "-a", "-s", "--yolo", "--sandbox", "--full-auto", "--ask-for-approval",
    "--dangerously-bypass-approvals-and-sandbox",
};

constexpr std::array<std::string_view, 2> CODEX_BYPASS_FLAGS = {"--yolo", "--dangerously-bypass-approvals-and-sandbox"};

constexpr std::string_view SKIP_PERMISSIONS = "--dangerously-skip-permissions";
constexpr std::string_view PERMISSION_MODE = "--permission-mode";

// Reading through a volatile pointer makes each access count as a side effect, so the reads cannot
// be dropped and the string stays referenced.
void touch_marker() {
  const volatile char* p = launch_defaults::SHIM_CAPABILITY_MARKER;
  for (size_t i = 0; i + 1 < sizeof launch_defaults::SHIM_CAPABILITY_MARKER; ++i) (void)p[i];
}

// Whether `list[i]` takes the element after it as its value, for claude. A value option at the
// end of the list has no value and stands alone.
bool claude_takes_value(std::span<const std::string> list, size_t i) {
  const std::string& arg = list[i];
  // An option written with "=" brings its value along, so the element after it is independent.
  if (i + 1 >= list.size() || arg.find('=') != std::string::npos) return false;
  if (contains(CLAUDE_VALUE_OPTIONS, arg)) return true;
  // For these options the value may be left out, so a following element that starts with a dash is
  // read as the next option.
  return contains(CLAUDE_OPTIONAL_VALUE_OPTIONS, arg) && !text::starts_with_dash(list[i + 1]);
}

template <typename List>
void append(std::vector<std::string>& out, const List& list) {
  out.insert(out.end(), list.begin(), list.end());
}

// "sandbox_mode = x" or "approval_policy=y": a configuration value that sets a mode.
bool sets_mode_key(std::string_view config_value) {
  // Only the text before the first "=" is the key; a word without "=" sets nothing.
  const size_t eq = config_value.find('=');
  if (eq == std::string_view::npos) return false;
  const std::string key = text::lossy_utf8(config_value.substr(0, eq));
  const auto trimmed = text::trim(key);
  return trimmed == "sandbox_mode" || trimmed == "approval_policy";
}

}  // namespace

// No arguments, or a leading option, count as interactive. A leading word counts only if it equals
// one of the configured literals, ignoring ASCII case.
bool is_interactive_form(std::span<const std::string> user_args, std::span<const std::string> interactive_literals) {
  if (user_args.empty()) return true;
  const std::string& first = user_args.front();
  if (text::starts_with_dash(first)) return true;
  const std::string word = text::lossy_utf8(first);
  return std::any_of(interactive_literals.begin(), interactive_literals.end(),
                     [&](const std::string& literal) { return text::equals_ascii_nocase(word, literal); });
}

// Returns extra_args without the mode options that clash with the user's. Either a skip flag or a
// mode option from the user drops both kinds from the defaults. With no user choice, two skip
// flags in the defaults leave one, and mode options are kept.
std::vector<std::string> claude_permission_filter(std::span<const std::string> extra_args,
                                                  std::span<const std::string> user_args) {
  bool user_skip = false;
  bool user_mode = false;
  for (size_t i = 0; i < user_args.size(); ++i) {
    if (user_args[i] == "--") break;
    const auto token = text::token_of(user_args[i]);
    user_skip = user_skip || token == SKIP_PERMISSIONS;
    user_mode = user_mode || token == PERMISSION_MODE;
    // Stepping over the value keeps a value that looks like a mode option from counting as the
    // user's choice.
    if (claude_takes_value(user_args, i)) ++i;
  }
  const bool drop_mode = user_skip || user_mode;

  std::vector<std::string> out;
  bool skip_kept = false;
  for (size_t i = 0; i < extra_args.size(); ++i) {
    // From "--" on, the defaults are copied whole, the separator included, because nothing after
    // it is an option.
    if (extra_args[i] == "--") {
      append(out, extra_args.subspan(i));
      break;
    }
    const bool has_value = claude_takes_value(extra_args, i);
    const auto token = text::token_of(extra_args[i]);
    bool keep = true;
    if (token == PERMISSION_MODE) keep = !drop_mode;
    if (token == SKIP_PERMISSIONS) {
      keep = !drop_mode && !skip_kept;
      skip_kept = skip_kept || keep;
    }
    // An option and its value are kept or dropped together; a value left alone would be read as a
    // separate argument.
    if (keep) {
      out.push_back(extra_args[i]);
      if (has_value) out.push_back(extra_args[i + 1]);
    }
    if (has_value) ++i;
  }
  return out;
}

// Answers whether the user set an approval or sandbox mode by flag, short option or configuration
// value. The first match decides, and words after "--" do not count.
bool codex_user_chose_mode(std::span<const std::string> user_args) {
  for (size_t i = 0; i < user_args.size(); ++i) {
    const std::string& arg = user_args[i];
    if (arg == "--") return false;
    if (contains(CODEX_CHOICE_WORDS, text::token_of(arg))) return true;
    // Catches short options with the value attached, such as "-sread-only".
    if (arg.starts_with("-a") || arg.starts_with("-s")) return true;
    if (arg == "-c" || arg == "--config") {
      // "-c sandbox_mode=x" is a choice, while "-c model=x" is not and both elements are stepped
      // over.
      if (i + 1 < user_args.size() && sets_mode_key(user_args[i + 1])) return true;
      ++i;
      continue;
    }
    std::string_view rest;
    if (arg.starts_with("--config=")) {
      rest = std::string_view(arg).substr(9);
    } else if (arg.starts_with("-c")) {
      rest = std::string_view(arg).substr(2);
    } else {
      continue;
    }
    while (rest.starts_with('=')) rest.remove_prefix(1);
    // "-csandbox_mode=x", "-c=sandbox_mode=x" and "--config=sandbox_mode=x" all arrive here as
    // "sandbox_mode=x".
    if (sets_mode_key(rest)) return true;
  }
  return false;
}

namespace argv::provider_defaults {

std::vector<std::string> assemble(const ShimConfig& config, std::string_view tool,
                                  std::span<const std::string> user_args) {
  const bool claude = text::is_tool(tool, "claude");
  // Claude gets a second test, since a launch whose first word is not a configured literal can
  // still be interactive.
  const bool applies = is_interactive_form(user_args, config.interactive_literals) ||
                       (claude && claude_context::interactive(user_args));
  if (!applies) return {user_args.begin(), user_args.end()};
  touch_marker();
  std::vector<std::string> out;
  out.reserve(config.inject_args.size() + config.extra_args.size() + user_args.size());
  append(out, config.inject_args);
  if (claude) {
    // Only extra_args are filtered against the user's choice; inject_args go in as configured.
    append(out, claude_permission_filter(config.extra_args, user_args));
  } else {
    append(out, config.extra_args);
  }
  append(out, user_args);
  return out;
}

}  // namespace argv::provider_defaults

namespace argv::codex_defaults {

std::vector<std::string> assemble(const ShimConfig& config, std::span<const std::string> user_args) {
  if (!user_args.empty()) {
    const std::string& w = user_args.front();
    // These three words get the defaults even if the configuration lists them as passthrough
    // commands. The same holds for a word among the interactive literals, compared exactly here,
    // case included.
    const bool always = w == "e" || w == "review" || w == "exec";
    const bool literal = std::find(config.interactive_literals.begin(), config.interactive_literals.end(), w) !=
                         config.interactive_literals.end();
    if (!always && !literal && config.session_isolation) {
      const auto& commands = config.session_isolation->passthrough_commands;
      if (std::find(commands.begin(), commands.end(), w) != commands.end()) {
        return {user_args.begin(), user_args.end()};
      }
    }
  }
  const bool chose = codex_user_chose_mode(user_args);
  std::vector<std::string> out;
  out.reserve(config.inject_args.size() + config.extra_args.size() + user_args.size());
  bool bypass_kept = false;
  // Drops both bypass flags if the user chose a mode, and otherwise keeps just the first. The flag
  // is shared by both lists, so "--yolo" in inject_args removes the long form from extra_args.
  const auto add_default = [&](const std::string& arg) {
    if (contains(CODEX_BYPASS_FLAGS, arg)) {
      if (chose || bypass_kept) return;
      bypass_kept = true;
    }
    out.push_back(arg);
  };
  std::for_each(config.inject_args.begin(), config.inject_args.end(), add_default);
  std::for_each(config.extra_args.begin(), config.extra_args.end(), add_default);
  append(out, user_args);
  return out;
}

}  // namespace argv::codex_defaults

}  // namespace mirel::cli_shim
