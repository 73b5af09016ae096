// Cancellation of connects in progress: a flag that is set once and never cleared, with
// a notification, and the race of a connect against it.
#pragma once

#include <atomic>
#include <expected>
#include <memory>

#include <asio/awaitable.hpp>

#include "mirel/lattis_ffi/error.hpp"
#include "mirel/lattis_ffi/runtime_sync.hpp"

namespace mirel::lattis_ffi {

// Cancels every connect in progress that was given it; established connections are not
// affected. All three operations are synchronous, never fail and may be called from any
// thread (the JavaScript thread in practice).
class LattisCancelToken {
 public:
  static std::shared_ptr<LattisCancelToken> create() { return std::make_shared<LattisCancelToken>(); }

  void cancel();
  bool is_cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Woken by cancel(); register (prepare) before reading is_cancelled().
  const Notify& notify() const { return notify_; }

 private:
  std::atomic<bool> cancelled_{false};
  Notify notify_;
};

// Waits until `token` is cancelled (at once when it already is).
asio::awaitable<void> cancelled(std::shared_ptr<LattisCancelToken> token);

// The result of `body`, or Cancelled when the token is cancelled first; then `body` is
// stopped where it stands (terminal cancellation) and its frame released. Cancellation
// is looked at first when both are ready. Call from a coroutine on a strand.
template <typename T>
asio::awaitable<std::expected<T, LattisError>> with_cancel(std::shared_ptr<LattisCancelToken> token,
                                                           asio::awaitable<std::expected<T, LattisError>> body) {
  auto first = co_await race_biased(cancelled(std::move(token)), std::move(body));
  if (first.index() == 0) co_return std::unexpected(LattisError::cancelled());
  co_return std::move(std::get<1>(first));
}

}  // namespace mirel::lattis_ffi
