// Options of each tool that take the following argument as their value. The scans of the
// launch markers, the argument defaults and the codex working directory step over such values.
#pragma once

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

namespace mirel::cli_shim {

inline constexpr std::array<std::string_view, 37> CLAUDE_VALUE_OPTIONS = {
    "--model",          "--agent",          "--permission-mode",
    "--settings",       "--setting-sources", "--plugin-dir",
    "--tools",          "--allowedTools",   "--allowed-tools",
    "--disallowedTools", "--disallowed-tools", "--add-dir",
    "--append-system-prompt", "--append-system-prompt-file", "--system-prompt",
    "--system-prompt-file", "--output-format", "--input-format",
    "--debug-file",     "--mcp-config",     "--max-budget-usd",
    "--max-turns",      "--session-id",     "--agents",
    "--autocompact",    "--betas",          "--effort",
    "--environment",    "--fallback-model", "--file",
    "--json-schema",    "--name",           "-n",
    "--permission-prompts", "--plugin-url", "--remote-control-session-name-prefix",
    "--system-prompt-snapshot",
};

inline constexpr std::array<std::string_view, 17> CODEX_VALUE_OPTIONS = {
    "-c", "--config", "--enable", "--disable", "-i", "--image", "-m", "--model", "--local-provider",
    "-p", "--profile", "-s", "--sandbox", "-a", "--ask-for-approval", "--add-dir",
    "--remote-auth-token-env",
};

inline constexpr std::array<std::string_view, 12> GEMINI_VALUE_OPTIONS = {
    "-m", "--model", "-i", "--prompt-interactive", "--approval-mode", "-e", "--extensions",
    "--allowed-mcp-server-names", "--allowed-tools", "-o", "--output-format", "--include-directories",
};

// Exact, case-sensitive membership of a word in a fixed list.
inline bool contains(std::span<const std::string_view> list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

}  // namespace mirel::cli_shim
