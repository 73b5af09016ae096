/*
 * Starts threads that name themselves and reports a failed start as an Error.
 */
#include "mirel/support/thread.hpp"

#include <pthread.h>

#include <system_error>

namespace mirel::support {

void set_current_thread_name(const std::string& name) {
  // pthread_setname_np refuses a longer name instead of cutting it.
  std::string cut = name.substr(0, 15);
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

std::expected<std::thread, Error> spawn_thread(std::string name, std::function<void()> body) {
  try {
    // The thread owns its name and body. The catch clauses cover only its creation, not exceptions
    // thrown by `body`.
    return std::thread([name = std::move(name), body = std::move(body)] {
      if (!name.empty()) set_current_thread_name(name);
      body();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(Error::from_errno("failed to spawn thread", e.code().value()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error("failed to spawn thread: out of memory"));
  }
}

}  // namespace mirel::support
