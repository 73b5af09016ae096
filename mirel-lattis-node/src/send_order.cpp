#include "send_order.hpp"

namespace mirel::lattis_node {

std::uint64_t Queue::take_ticket() {
  std::lock_guard lock(mutex_);
  return state_.next++;
}

asio::awaitable<void> Queue::wait_for(std::uint64_t ticket) const {
  for (;;) {
    // Registered before the check, so a release between the two is not missed.
    auto waiter = changed_.prepare();
    if (published_.load(std::memory_order_acquire) >= ticket) co_return;
    co_await waiter.wait();
  }
}

void Queue::release(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  if (ticket != state_.serving) {
    state_.finished.insert(ticket);
    return;
  }
  state_.serving = ticket + 1;
  while (state_.finished.erase(state_.serving) > 0) ++state_.serving;
  published_.store(state_.serving, std::memory_order_release);
  changed_.notify_waiters();
}

SendOrder::SendOrder() {
  for (auto& q : queues_) q = std::make_shared<Queue>();
}

Turn SendOrder::take_turn(lattis_ffi::LattisChannel channel) {
  const auto& q = queues_[lattis_ffi::channel_index(channel)];
  return Turn(q, q->take_ticket());
}

}  // namespace mirel::lattis_node
