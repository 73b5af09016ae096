// The tool's argument list from the configured defaults and the user's arguments, with the
// per-tool rules that keep a default from contradicting the user's own choice.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirel/cli_shim/shim_config.hpp"

namespace mirel::cli_shim {

namespace launch_defaults {
// Kept in the built program for tools that look for this capability in the shim's file.
extern const char SHIM_CAPABILITY_MARKER[];
}  // namespace launch_defaults

// True when the user's arguments are an interactive form: none, a first argument that begins
// with '-', or a first word among `interactive_literals` (ASCII case ignored).
bool is_interactive_form(std::span<const std::string> user_args, std::span<const std::string> interactive_literals);

// `extra_args` without the permission defaults that the user's own arguments override.
std::vector<std::string> claude_permission_filter(std::span<const std::string> extra_args,
                                                  std::span<const std::string> user_args);

// True when the user's codex arguments choose an approval or sandbox mode themselves.
bool codex_user_chose_mode(std::span<const std::string> user_args);

namespace argv::provider_defaults {
// Every tool but codex: inject_args, extra_args (filtered for claude) and the user's
// arguments when defaults apply, else the user's arguments alone.
std::vector<std::string> assemble(const ShimConfig& config, std::string_view tool,
                                  std::span<const std::string> user_args);
}  // namespace argv::provider_defaults

namespace argv::codex_defaults {
std::vector<std::string> assemble(const ShimConfig& config, std::span<const std::string> user_args);
}  // namespace argv::codex_defaults

}  // namespace mirel::cli_shim
