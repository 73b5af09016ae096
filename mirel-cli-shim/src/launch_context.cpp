/*
 * Records in the child's environment how deeply AI tools are nested and whether this launch runs
 * without a user at the terminal. mark() raises the inherited depth by one and reads the user's
 * arguments by the rules of the tool in question. Tools other than claude, codex and gemini get a
 * depth but are not judged headless.
 */
#include "mirel/cli_shim/launch_context.hpp"

#include <limits>

#include "mirel/cli_shim/text.hpp"
#include "mirel/cli_shim/value_options.hpp"

namespace mirel::cli_shim::launch_context {
namespace {

enum class Tool { Claude, Codex, Gemini, Other };

Tool tool_of(std::string_view name) {
  if (text::is_tool(name, "claude")) return Tool::Claude;
  if (text::is_tool(name, "codex")) return Tool::Codex;
  if (text::is_tool(name, "gemini")) return Tool::Gemini;
  return Tool::Other;
}

bool takes_value(Tool tool, std::string_view arg) {
  switch (tool) {
    case Tool::Claude:
      return contains(CLAUDE_VALUE_OPTIONS, arg);
    case Tool::Gemini:
      return contains(GEMINI_VALUE_OPTIONS, arg);
    case Tool::Codex:
      return contains(CODEX_VALUE_OPTIONS, arg) || arg == "-C" || arg == "--cd";
    case Tool::Other:
      return false;
  }
  return false;
}

}  // namespace

// Missing, empty or malformed text counts as no parent and gives 1. "3" and "+3" give 4, "-3"
// gives 1, and a number above the 32-bit maximum also gives 1.
uint32_t child_depth(std::optional<std::string_view> inherited) {
  if (!inherited) return 1;
  std::string_view digits = *inherited;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 1;
  constexpr uint64_t max = std::numeric_limits<uint32_t>::max();
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 1;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit value far from overflow however long the text is.
    if (value > max) return 1;
  }
  // The maximum stays as it is, since adding one would wrap to 0.
  return value == max ? static_cast<uint32_t>(max) : static_cast<uint32_t>(value + 1);
}

bool is_headless(std::string_view tool_name, std::span<const std::string> user_args) {
  const Tool tool = tool_of(tool_name);
  if (tool == Tool::Other) return false;
  bool value_next = false;
  for (const auto& arg : user_args) {
    // This element is the value of the option before it, so a "-p" or "--" in this place has no
    // meaning of its own.
    if (value_next) {
      value_next = false;
      continue;
    }
    if (arg == "--") return false;
    const std::string_view token = text::token_of(arg);
    if (tool == Tool::Claude && (token == "-p" || token == "--print")) return true;
    if (tool == Tool::Gemini && (token == "-p" || token == "--prompt")) return true;
    // For codex the first word that is neither an option nor an option's value decides: "exec" or
    // "e" is headless, anything else is not.
    if (tool == Tool::Codex && !text::starts_with_dash(arg)) return arg == "e" || arg == "exec";
    // An option written with "=" already carries its value, so the next element is read normally.
    if (arg.find('=') == std::string::npos && takes_value(tool, arg)) value_next = true;
  }
  return false;
}

void mark(Environment& child, std::string_view tool, std::span<const std::string> user_args,
          std::optional<std::string_view> inherited_depth) {
  child.remove("MIREL_OWNER_GRANT");
  child.set("MIREL_AI_DEPTH", std::to_string(child_depth(inherited_depth)));
  if (is_headless(tool, user_args)) child.set("MIREL_AI_HEADLESS", "1");
}

}  // namespace mirel::cli_shim::launch_context
