// One run of the shim: under a tool's name it launches the real tool and passes on its exit
// status; under its own name it runs its own commands.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mirel/cli_shim/environment.hpp"
#include "mirel/cli_shim/shim_path.hpp"

namespace mirel::cli_shim {

inline constexpr std::string_view OWN_NAME = "mirel-cli-shim";

// Shims that find nothing but each other (copies or links without configuration, or a tool
// that runs a shim again directly) would start one another without end. Each shim tells its
// child "<its pid>:<how many shims in a row>"; a shim whose parent is the shim named there
// counts on, and past the limit the run ends as "not found".
inline constexpr std::string_view CHAIN_VARIABLE = "MIREL_SHIM_CHAIN";
inline constexpr uint32_t CHAIN_LIMIT = 8;

// This shim's place in a chain of shims started directly by one another (1 for the first).
uint32_t chain_position(std::optional<std::string_view> inherited, long parent_pid);

// Launches the tool for the shim at `program` (folder and stem) with the user's arguments
// (after argument zero), and returns the shim's exit status.
int launch_tool(const ProgramPath& program, std::span<const std::string> args, const Environment& own_env);

// The whole run, from the shim's own path on. Under its own name the shim runs `own_commands`
// (the snapshot commands) instead of launching a tool.
int run(std::span<const std::string> args, int (*own_commands)(std::span<const std::string>));

}  // namespace mirel::cli_shim
