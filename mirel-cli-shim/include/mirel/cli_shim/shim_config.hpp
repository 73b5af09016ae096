// The configuration of one installed tool name, read from "<stem>.shim.json" beside the shim.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirel/cli_shim/session_isolation.hpp"

namespace mirel::cli_shim {

struct ShimConfig {
  std::optional<std::string> cli;
  std::vector<std::string> inject_args;
  std::vector<std::string> extra_args;
  std::map<std::string, std::string> env;  // ascending byte order of the keys
  std::vector<std::string> interactive_literals;
  std::optional<SessionIsolation> session_isolation;
  std::optional<nlohmann::json> context_observer;  // decoded later, by the context observer
};

// Containers nested deeper than this make the file count as absent (the job reader's limit too),
// so a hostile file cannot exhaust the stack.
inline constexpr size_t MAX_NESTING = 128;

// Parses the file's content. Nothing when the file counts as absent: not UTF-8, blank, not
// valid JSON (a NUL byte or a byte-order mark included), text after the value, nesting of
// more than MAX_NESTING containers, a repeated top-level key, a value of the wrong type, or an
// array of more than seven values.
std::optional<ShimConfig> parse_shim_config(std::string_view content);

// The configuration file's name for a stem.
std::string config_file_name(std::string_view stem);

// Reads "<folder>/<stem>.shim.json"; every failure gives the defaults, silently, and so does
// anything but a regular file of at most 1 MiB.
ShimConfig read_shim_config(const std::string& folder, std::string_view stem);

}  // namespace mirel::cli_shim
