// The lifeline: a descriptor from the agent whose end of file ends the host at once.
//
// This form watches nothing.
#pragma once

namespace mirel::pty_host {

void arm_from_env();

}  // namespace mirel::pty_host
