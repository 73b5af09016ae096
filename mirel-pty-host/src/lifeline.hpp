// The lifeline: the read end of a pipe that the agent keeps open, inherited by the host.
// When it reaches end of file the agent is gone, and the host ends at once with status 0,
// without cleaning up anything.
#pragma once

#include <optional>
#include <string_view>

namespace mirel::pty_host {

inline constexpr const char* kLifelineVariable = "MIREL_PTY_HOST_LIFELINE_FD";

// Reads MIREL_PTY_HOST_LIFELINE_FD, removes it from the environment so the shell never
// inherits it, and starts the "lifeline" thread on the descriptor it names. An invalid
// setting is reported and the host runs without a lifeline.
void arm_from_env();

// The descriptor number in a setting: a signed 32-bit decimal with an optional sign, at
// least 3; nothing otherwise.
std::optional<int> parse_lifeline_fd(std::string_view value);

}  // namespace mirel::pty_host
