// The launch markers in the tool's environment: no owner grant, the nesting depth raised by
// one, and the headless marker for a non-interactive run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mirel/cli_shim/environment.hpp"

namespace mirel::cli_shim::launch_context {

// The child's depth from the shim's own MIREL_AI_DEPTH: the number plus one (capped at
// 4294967295) for digits with an optional leading '+', else 1.
uint32_t child_depth(std::optional<std::string_view> inherited);

// True when the user's arguments ask `tool` (claude, codex, gemini; ASCII case ignored) for a
// non-interactive run.
bool is_headless(std::string_view tool, std::span<const std::string> user_args);

// Applies the markers to `child`. `inherited_depth` is the shim's own MIREL_AI_DEPTH.
void mark(Environment& child, std::string_view tool, std::span<const std::string> user_args,
          std::optional<std::string_view> inherited_depth);

}  // namespace mirel::cli_shim::launch_context
