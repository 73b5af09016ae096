// Named threads. Linux allows 15 characters in a thread name: longer names are cut,
// and a failure to set the name never fails the start.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <thread>

#include "mirel/support/error.hpp"

namespace mirel::support {

// Sets the calling thread's name (truncated to 15 bytes); failures are ignored.
void set_current_thread_name(const std::string& name);

// Starts a thread running `body`; with a non-empty name the thread names itself first.
// Returns the system error when the thread cannot be created.
std::expected<std::thread, Error> spawn_thread(std::string name, std::function<void()> body);

}  // namespace mirel::support
