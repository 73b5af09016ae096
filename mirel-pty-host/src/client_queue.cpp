/*
 * Implements the frame queue between the host's senders and one client's writer, with both ends
 * sharing one State guarded by its mutex. Output is merged into the newest waiting frame where it
 * fits; other frames are queued whole, and a push reports Full instead of waiting. Taking a frame
 * moves it out of the queue, which ends any merging into it. The sender count decides closing: the
 * last reset wakes a waiting receiver and signals the event descriptor, while frames already
 * queued can still be taken.
 */
#include "client_queue.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "mirel/support/wiping.hpp"

namespace mirel::pty_host {

struct ClientQueue::State {
  std::mutex mu;
  std::condition_variable can_recv;
  std::deque<QueuedFrame> items;
  size_t capacity;
  size_t coalesce_bytes;
  size_t senders = 0;
  bool receiver_alive = true;
  bool snapshot_outstanding = false;
  UniqueFd closed_event{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

  State(size_t cap, size_t coalesce) : capacity(cap), coalesce_bytes(coalesce) {}
};

// A moved-from frame keeps its length but has no block, so the test on owned_ is what makes
// destroying it harmless.
QueuedFrame::~QueuedFrame() {
  // Output frames carry shell output: wiped before the block is freed.
  if (owned_) support::wipe(owned_.get(), len_);
}

// `capacity` counts payload bytes, with the header added on top. A payload larger than that gets a
// block of exactly its own size, so the copy always fits.
QueuedFrame QueuedFrame::output(std::span<const uint8_t> payload, size_t capacity) {
  QueuedFrame f;
  f.cap_ = kFrameHeaderLen + std::max(capacity, payload.size());
  f.owned_.reset(new uint8_t[f.cap_]);
  write_frame_header(f.owned_.get(), FrameType::TerminalData, static_cast<uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(f.owned_.get() + kFrameHeaderLen, payload.data(), payload.size());
  f.len_ = kFrameHeaderLen + payload.size();
  return f;
}

// A shared frame has no owned_ block and refuses, so output after it starts a new frame and order
// is kept. With room for 65536 bytes and 300 held, 65236 more fit and 65237 do not. The header is
// rewritten because it carries the payload length.
bool QueuedFrame::absorb(std::span<const uint8_t> payload) {
  if (!owned_ || cap_ - len_ < payload.size()) return false;
  if (!payload.empty()) std::memcpy(owned_.get() + len_, payload.data(), payload.size());
  len_ += payload.size();
  write_frame_header(owned_.get(), FrameType::TerminalData, static_cast<uint32_t>(len_ - kFrameHeaderLen));
  return true;
}

ClientQueue::Sender::Sender(std::shared_ptr<State> s) : state_(std::move(s)) {
  std::lock_guard lk(state_->mu);
  ++state_->senders;
}

ClientQueue::Sender::Sender(const Sender& o) : state_(o.state_) {
  if (!state_) return;
  std::lock_guard lk(state_->mu);
  ++state_->senders;
}

void ClientQueue::Sender::reset() {
  if (!state_) return;
  {
    std::lock_guard lk(state_->mu);
    // Both signals are needed: the condition variable wakes a writer inside recv(), and the event
    // one that is polling closed_fd().
    if (--state_->senders == 0) {
      state_->can_recv.notify_all();
      uint64_t one = 1;
      (void)!::write(state_->closed_event.get(), &one, sizeof one);
    }
  }
  // Released after the lock's scope has ended, since this may destroy the State together with its
  // mutex.
  state_.reset();
}

ClientQueue::Push ClientQueue::Sender::push_output(std::span<const uint8_t> payload) {
  if (!state_) return Push::Closed;
  std::lock_guard lk(state_->mu);
  if (!state_->receiver_alive) return Push::Closed;
  // Tried before the capacity check, so a full queue still takes output while its newest frame has
  // room. No wake-up is needed, as one was sent when that frame was queued.
  if (!state_->items.empty() && state_->items.back().absorb(payload)) return Push::Queued;
  if (state_->items.size() >= state_->capacity) return Push::Full;
  try {
    state_->items.push_back(QueuedFrame::output(payload, state_->coalesce_bytes));
  } catch (const std::bad_alloc&) {
    // The client cannot be given this output: it is treated like a client that fell
    // behind (the output stays in the scrollback for its next attach).
    return Push::Full;
  }
  state_->can_recv.notify_one();
  return Push::Queued;
}

ClientQueue::Push ClientQueue::Sender::push_frame(EncodedFrame frame, bool snapshot) {
  if (!state_) return Push::Closed;
  std::lock_guard lk(state_->mu);
  if (!state_->receiver_alive) return Push::Closed;
  if (state_->items.size() >= state_->capacity) return Push::Full;
  try {
    state_->items.emplace_back(std::move(frame), snapshot);
  } catch (const std::bad_alloc&) {
    return Push::Full;
  }
  state_->can_recv.notify_one();
  return Push::Queued;
}

bool ClientQueue::Sender::claim_snapshot() {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  // Test and set happen under one lock, so of two concurrent requests just one gets the place. It
  // stays taken until release_snapshot or snapshot_written.
  if (state_->snapshot_outstanding || !state_->receiver_alive) return false;
  state_->snapshot_outstanding = true;
  return true;
}

void ClientQueue::Sender::release_snapshot() {
  if (!state_) return;
  std::lock_guard lk(state_->mu);
  state_->snapshot_outstanding = false;
}

std::optional<QueuedFrame> ClientQueue::Receiver::recv() {
  std::unique_lock lk(state_->mu);
  state_->can_recv.wait(lk, [&] { return !state_->items.empty() || state_->senders == 0; });
  // An empty queue after the wait means that no sender is left, so nothing more can arrive.
  if (state_->items.empty()) return std::nullopt;
  QueuedFrame f = std::move(state_->items.front());
  state_->items.pop_front();
  return f;
}

std::optional<QueuedFrame> ClientQueue::Receiver::try_recv() {
  std::lock_guard lk(state_->mu);
  if (state_->items.empty()) return std::nullopt;
  QueuedFrame f = std::move(state_->items.front());
  state_->items.pop_front();
  return f;
}

void ClientQueue::Receiver::snapshot_written() {
  std::lock_guard lk(state_->mu);
  state_->snapshot_outstanding = false;
}

bool ClientQueue::Receiver::closed() const {
  std::lock_guard lk(state_->mu);
  return state_->senders == 0;
}

int ClientQueue::Receiver::closed_fd() const { return state_->closed_event.get(); }

void ClientQueue::Receiver::reset() {
  if (!state_) return;
  // Declared outside the lock's scope so that the dropped frames are wiped and freed after the
  // mutex is released, without holding up senders.
  std::deque<QueuedFrame> dropped;
  {
    std::lock_guard lk(state_->mu);
    state_->receiver_alive = false;
    dropped.swap(state_->items);
  }
  state_.reset();
}

std::pair<ClientQueue::Sender, ClientQueue::Receiver> ClientQueue::make(size_t capacity, size_t coalesce_bytes) {
  auto state = std::make_shared<State>(capacity, coalesce_bytes);
  return {Sender(state), Receiver(state)};
}

}  // namespace mirel::pty_host
