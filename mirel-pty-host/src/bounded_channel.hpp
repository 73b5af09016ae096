// A bounded multi-producer, single-consumer channel.
//
// Senders are copyable handles; when the last one is gone the receiver drains what is
// queued and then sees the channel closed. When the receiver is gone, sends fail at once
// (the blocking send drops its item instead of waiting forever).
//
// A receiver that must not overlap with a sender's own handling of an item can take items
// with recv_exclusive() and report done(); a sender may then claim the idle channel
// (nothing queued, nothing in hand) and handle its item itself, in order with the rest.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace mirel::pty_host {

template <typename T>
class BoundedChannel {
  struct State {
    std::mutex mu;
    std::condition_variable can_send;
    std::condition_variable can_recv;
    std::deque<T> items;
    size_t capacity;
    size_t senders = 0;
    bool receiver_alive = true;
    bool busy = false;  // an item is being handled (by the receiver or a claiming sender)
    explicit State(size_t cap) : capacity(cap) {}
  };

 public:
  enum class SendResult { Sent, Full, Disconnected };

  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) { attach(); }
    Sender(const Sender& o) : state_(o.state_) { attach(); }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(state_, o.state_);
      return *this;
    }
    ~Sender() { reset(); }

    explicit operator bool() const { return state_ != nullptr; }

    // Never blocks: Full when `capacity` items wait, Disconnected when the receiver is gone.
    SendResult try_send(T item) {
      if (!state_) return SendResult::Disconnected;
      std::lock_guard lk(state_->mu);
      if (!state_->receiver_alive) return SendResult::Disconnected;
      if (state_->items.size() >= state_->capacity) return SendResult::Full;
      state_->items.push_back(std::move(item));
      state_->can_recv.notify_one();
      return SendResult::Sent;
    }

    // Waits for room; returns false (dropping the item) when the receiver is gone.
    bool send(T item) {
      if (!state_) return false;
      std::unique_lock lk(state_->mu);
      state_->can_send.wait(lk, [&] { return !state_->receiver_alive || state_->items.size() < state_->capacity; });
      if (!state_->receiver_alive) return false;
      state_->items.push_back(std::move(item));
      state_->can_recv.notify_one();
      return true;
    }

    // Claims the channel when nothing is queued or being handled; the caller handles its
    // item itself and then calls release_claim. False when busy, queued or disconnected.
    bool try_claim_idle() {
      if (!state_) return false;
      std::lock_guard lk(state_->mu);
      if (!state_->receiver_alive || state_->busy || !state_->items.empty()) return false;
      state_->busy = true;
      return true;
    }

    // Ends a claim; with `failed` the channel is disconnected as if the receiver had gone.
    void release_claim(bool failed) {
      std::deque<T> dropped;
      std::lock_guard lk(state_->mu);
      state_->busy = false;
      if (failed) {
        state_->receiver_alive = false;
        dropped.swap(state_->items);
        state_->can_send.notify_all();
      }
      state_->can_recv.notify_all();
    }

    // True when the receiving end has been released.
    bool receiver_gone() const {
      if (!state_) return true;
      std::lock_guard lk(state_->mu);
      return !state_->receiver_alive;
    }

    void reset() {
      if (!state_) return;
      {
        std::lock_guard lk(state_->mu);
        if (--state_->senders == 0) state_->can_recv.notify_all();
      }
      state_.reset();
    }

   private:
    void attach() {
      if (!state_) return;
      std::lock_guard lk(state_->mu);
      ++state_->senders;
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      reset();
      state_ = std::move(o.state_);
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { reset(); }

    // Waits for the next item; nothing once every sender is gone and the queue is empty.
    std::optional<T> recv() {
      std::unique_lock lk(state_->mu);
      state_->can_recv.wait(lk, [&] { return !state_->items.empty() || state_->senders == 0; });
      return pop_locked();
    }

    // Waits for the next item while none is queued or a claiming sender is busy, and marks
    // the channel busy until done(). Nothing once every sender is gone and the queue is
    // empty, or once a claim failed.
    std::optional<T> recv_exclusive() {
      std::unique_lock lk(state_->mu);
      state_->can_recv.wait(lk, [&] {
        return !state_->receiver_alive || (!state_->busy && (!state_->items.empty() || state_->senders == 0));
      });
      if (!state_->receiver_alive) return std::nullopt;
      auto item = pop_locked();
      if (item) state_->busy = true;
      return item;
    }
    void done() {
      std::lock_guard lk(state_->mu);
      state_->busy = false;
    }

    // Never blocks.
    std::optional<T> try_recv() {
      std::lock_guard lk(state_->mu);
      return pop_locked();
    }

    // Releases the receiving end: queued items are dropped and senders fail from now on.
    void reset() {
      if (!state_) return;
      std::deque<T> dropped;
      {
        std::lock_guard lk(state_->mu);
        state_->receiver_alive = false;
        dropped.swap(state_->items);
        state_->can_send.notify_all();
      }
      state_.reset();
    }

   private:
    std::optional<T> pop_locked() {
      if (state_->items.empty()) return std::nullopt;
      T item = std::move(state_->items.front());
      state_->items.pop_front();
      state_->can_send.notify_one();
      return item;
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make(size_t capacity) {
    auto state = std::make_shared<State>(capacity);
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace mirel::pty_host
