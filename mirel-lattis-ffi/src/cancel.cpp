#include "mirel/lattis_ffi/cancel.hpp"

namespace mirel::lattis_ffi {

void LattisCancelToken::cancel() {
  cancelled_.store(true, std::memory_order_release);
  notify_.notify_waiters();
}

asio::awaitable<void> cancelled(std::shared_ptr<LattisCancelToken> token) {
  for (;;) {
    // Registered before the check, so a cancel between the check and the wait is seen.
    auto waiter = token->notify().prepare();
    if (token->is_cancelled()) co_return;
    co_await waiter.wait();
  }
}

}  // namespace mirel::lattis_ffi
