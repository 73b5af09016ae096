// Records the arrival of a signal in a flag that ordinary code can poll.
#pragma once

#include <csignal>
#include <expected>

#include "mirel/support/error.hpp"

namespace mirel::support {

// Installs a handler for `signo` that sets a process-wide flag for that signal.
std::expected<void, Error> register_signal_flag(int signo);
// True once `signo` has arrived since registration (or since the last take).
bool signal_flag_is_set(int signo);
// Reads and clears the flag.
bool take_signal_flag(int signo);

}  // namespace mirel::support
