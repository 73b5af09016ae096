/*
 * Serves the sends of each channel in ticket order. take_turn draws a ticket, wait_for sleeps
 * until the serving number reaches it, and release moves that number on and wakes the sleepers it
 * has reached. One mutex per queue guards the tickets and sleepers.
 */
#include "send_order.hpp"

#include <optional>

namespace mirel::lattis_node {

std::uint64_t Queue::take_ticket() {
  std::lock_guard lock(mutex_);
  return state_.next++;
}

asio::awaitable<void> Queue::wait_for(std::uint64_t ticket) {
  std::optional<lattis_ffi::Notify::Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (state_.serving < ticket) {
      // Prepared under the lock that the release takes, so its wake-up is not missed.
      auto gate = std::make_shared<lattis_ffi::Notify>();
      waiter.emplace(gate->prepare());
      state_.sleepers.emplace(ticket, std::move(gate));
    }
  }
  if (waiter) co_await waiter->wait();
}

void Queue::release(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  if (ticket != state_.serving) {
    state_.finished.insert(ticket);
    return;
  }
  // With serving at 0 and tickets 1 and 2 already finished, releasing 0 sets serving to 1 and the
  // loop carries it to 3.
  state_.serving = ticket + 1;
  while (state_.finished.erase(state_.serving) > 0) ++state_.serving;
  published_.store(state_.serving, std::memory_order_release);
  auto due = state_.sleepers.upper_bound(state_.serving);
  for (auto it = state_.sleepers.begin(); it != due; ++it) it->second->notify_waiters();
  state_.sleepers.erase(state_.sleepers.begin(), due);
}

SendOrder::SendOrder() {
  for (auto& q : queues_) q = std::make_shared<Queue>();
}

Turn SendOrder::take_turn(lattis_ffi::LattisChannel channel) {
  const auto& q = queues_[lattis_ffi::channel_index(channel)];
  return Turn(q, q->take_ticket());
}

}  // namespace mirel::lattis_node
