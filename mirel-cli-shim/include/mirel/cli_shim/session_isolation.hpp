// Session isolation: a configured flag put first in the tool's arguments when a named
// variable is set, the run is an ordinary one, and the tool's own help lists the flag.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mirel/cli_shim/environment.hpp"

namespace mirel::cli_shim {

struct SessionIsolation {
  std::string flag;
  std::string context_env;
  std::vector<std::string> passthrough_commands;
  std::vector<std::string> value_options;
  std::vector<std::string> passthrough_options;

  // True when the (already assembled) argument list is an ordinary run.
  bool applies_to(std::span<const std::string> args) const;

  // Runs the tool once with "--help" and looks for a line whose first word is the flag.
  // The run gets `env`, an empty input, and a deadline after which its group is killed; help
  // text past 1 MiB ends the run at once and counts as no support.
  bool supported_by(const std::string& real_path, const Environment& env,
                    std::chrono::milliseconds deadline = std::chrono::seconds(5)) const;

  bool operator==(const SessionIsolation&) const = default;
};

// The configuration's `session_isolation` value as a record, or nothing when the value is
// null or not a usable record (an object with all five keys, or an array of exactly five).
std::optional<SessionIsolation> lenient_session_isolation(const nlohmann::json& value);

// True when `help_text` (tool output, any bytes) has a line whose first word is `flag`.
bool help_lists_flag(std::string_view help_text, std::string_view flag);

}  // namespace mirel::cli_shim
