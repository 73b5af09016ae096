// The endpoint's shutdown: every registered connection ended, the facility's endpoint
// closed in the background within its cap, and the waiters released.
#include "mirel/lattis_ffi/endpoint_shared.hpp"
#include "mirel/lattis_ffi/runtime.hpp"
#include "mirel/lattis_ffi/timings.hpp"
#include "mirel/support/diag.hpp"

namespace mirel::lattis_ffi {

SignalOnDrop::~SignalOnDrop() {
  if (!done_) return;
  {
    std::lock_guard lock(done_->mutex);
    done_->done = true;
  }
  done_->notify.notify_waiters();
}

namespace {

asio::awaitable<void> close_task(std::unique_ptr<SignalOnDrop> signal, std::shared_ptr<p2p::Endpoint> endpoint) {
  auto cap = timings().endpoint_close_cap;
  auto close = endpoint->close();
  auto closed = co_await with_timeout(std::move(close), cap);
  if (!closed) {
    support::diag(
        "[lattis-ffi] endpoint close exceeded {}; abandoned, a fresh endpoint binds on the next dial and the old relay "
        "registration may linger",
        debug_duration(cap));
  }
  signal.reset();
}

}  // namespace

void EndpointShared::start_shutdown(std::string_view op) {
  std::unique_ptr<SignalOnDrop> signal;
  std::vector<std::weak_ptr<ConnShared>> conns;
  {
    // Lock order: lifecycle_lock, then state.
    std::lock_guard lifecycle(lifecycle_lock);
    std::lock_guard lock(state_mutex);
    if (state.closed) return;
    state.closed = true;
    conns.swap(state.conns);
    // Owned from here: whatever fails below, the waiters are released.
    signal = std::make_unique<SignalOnDrop>(shutdown);
  }
  for (auto& weak : conns) {
    // Each connection on its own: a failure ending one does not spare the others.
    ffi_guard(op, std::monostate{}, [&] {
      if (auto conn = weak.lock()) conn->finish(LattisCloseReason::endpoint_closed(), true, "endpoint closed");
      return std::monostate{};
    });
  }
  ffi_guard(op, std::monostate{}, [&] {
    spawn_on(home, close_task(std::move(signal), endpoint));
    return std::monostate{};
  });
}

}  // namespace mirel::lattis_ffi
