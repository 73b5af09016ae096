// The user's arguments for the tool, with the "--mirel-ai-args" placeholder replaced by the
// JSON array of strings held in MIREL_AI_ARGS.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirel::cli_shim::ai_args_env {

// Kept in the built program for tools that look for this capability in the shim's file.
extern const char AI_ARGS_CAPABILITY_MARKER[];

inline constexpr std::string_view PLACEHOLDER = "--mirel-ai-args";
inline constexpr std::string_view VARIABLE = "MIREL_AI_ARGS";

// The expansion itself: `args` are the program's arguments after argument zero, `injected`
// the variable's value when set. On failure, the message (without the "mirel: " prefix).
std::expected<std::vector<std::string>, std::string> expand(std::span<const std::string> args,
                                                            std::optional<std::string_view> injected);

// Expands the arguments; on failure prints "mirel: <message>" and returns exit status 2.
std::expected<std::vector<std::string>, int> user_args(std::span<const std::string> args,
                                                       std::optional<std::string_view> injected);

}  // namespace mirel::cli_shim::ai_args_env
