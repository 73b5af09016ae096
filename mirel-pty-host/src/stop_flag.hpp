// The host's stop flag: set once at shutdown; the heartbeat and registration threads check
// it and sleep on it, so they notice it at once.
#pragma once

#include "done_flag.hpp"

namespace mirel::pty_host {

using StopFlag = DoneFlag;

}  // namespace mirel::pty_host
