// The tool's argument list with, for codex, the working directory passed explicitly as
// "-C <dir>" unless the user chose one or asked only for help, version or a subcommand.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirel/cli_shim/shim_config.hpp"

namespace mirel::cli_shim::codex_cwd {

// The working directory, or the errno of getcwd.
using CurrentDir = std::function<std::expected<std::string, int>()>;
std::expected<std::string, int> process_cwd();

// Adds the working directory to an assembled codex list. On failure, the message (without the
// "mirel: " prefix). The current directory is asked for only when it is needed.
std::expected<std::vector<std::string>, std::string> with_working_dir(std::vector<std::string> list,
                                                                     const CurrentDir& current_dir = process_cwd);

// The launch's argument list. For codex: its defaults and the working directory; for every
// other tool: the provider defaults. On failure prints "mirel: <message>" and returns 126.
std::expected<std::vector<std::string>, int> argv(const ShimConfig& config, std::string_view tool,
                                                  std::span<const std::string> user_args,
                                                  const CurrentDir& current_dir = process_cwd);

}  // namespace mirel::cli_shim::codex_cwd
