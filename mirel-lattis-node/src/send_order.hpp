// The order of sends on one connection: each channel hands out tickets on the JavaScript
// thread as `send` is called, and a send's core write starts only once every earlier
// ticket of its channel was released. A released ticket that never ran does not hold the
// ones behind it back.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <asio/awaitable.hpp>

#include "mirel/lattis_ffi/channel.hpp"
#include "mirel/lattis_ffi/runtime_sync.hpp"

namespace mirel::lattis_node {

// One channel's tickets. `serving` is published as a watch: the atomic, and a wake-up of
// the sends that sleep until it reaches their ticket. Each sleeping send waits on a
// notification of its own, so that a release wakes only the send whose turn came, not
// every send waiting behind it (with many sends in flight, waking them all put useless
// resumptions ahead of the one that matters on every frame).
class Queue {
 public:
  // The next ticket, in call order.
  std::uint64_t take_ticket();
  // Suspends until `ticket` is being served.
  asio::awaitable<void> wait_for(std::uint64_t ticket);
  // Ends `ticket`: the queue moves past it now if it is served, else when it gets there.
  void release(std::uint64_t ticket);
  std::uint64_t serving() const { return published_.load(std::memory_order_acquire); }

 private:
  struct QueueState {
    std::uint64_t next = 0;
    std::uint64_t serving = 0;
    std::set<std::uint64_t> finished;
    // The sleeping sends by the ticket they wait for; woken and removed once `serving`
    // reaches it (also those whose wait was abandoned).
    std::multimap<std::uint64_t, std::shared_ptr<lattis_ffi::Notify>> sleepers;
  };
  std::mutex mutex_;
  QueueState state_;
  std::atomic<std::uint64_t> published_{0};
};

// A place in a channel's order. Released exactly once, when dropped, whether or not its
// send ran (a Promise's future dropped unrun releases it too).
class Turn {
 public:
  Turn(std::shared_ptr<Queue> queue, std::uint64_t ticket) : queue_(std::move(queue)), ticket_(ticket) {}
  Turn(Turn&& other) noexcept : queue_(std::move(other.queue_)), ticket_(other.ticket_) {}
  Turn& operator=(Turn&& other) noexcept {
    if (this != &other) {
      release();
      queue_ = std::move(other.queue_);
      ticket_ = other.ticket_;
    }
    return *this;
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() { release(); }

  std::uint64_t ticket() const { return ticket_; }

  // Waits for the turn, runs `send` (an awaitable), releases the turn and returns the
  // send's result.
  template <typename Send>
  auto run(Send send) -> decltype(send()) {
    co_await queue_->wait_for(ticket_);
    auto result = co_await send();
    release();
    co_return result;
  }

 private:
  void release() {
    if (auto q = std::exchange(queue_, nullptr)) q->release(ticket_);
  }
  std::shared_ptr<Queue> queue_;
  std::uint64_t ticket_ = 0;
};

// One queue per channel, fresh for each connection object.
class SendOrder {
 public:
  SendOrder();
  // Runs on the JavaScript thread, which fixes the order.
  Turn take_turn(lattis_ffi::LattisChannel channel);

 private:
  std::array<std::shared_ptr<Queue>, lattis_ffi::kAllChannels.size()> queues_;
};

}  // namespace mirel::lattis_node
