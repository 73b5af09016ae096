/*
 * Keeps recent output in a ring and passes output and frames to the one current client. Sends go
 * through one helper that copies the client's sender under the slot mutex, pushes with the mutex
 * released, and evicts the client if the push was not queued. Client ids tie a later step to the
 * client it began with, since another may have been installed in between.
 */
#include "shared.hpp"

#include <sys/socket.h>

#include "mirel/support/diag.hpp"

namespace mirel::pty_host {

namespace {
std::atomic<uint64_t> g_next_client_id{1};
}

uint64_t next_client_id() { return g_next_client_id.fetch_add(1); }

void Shared::emit_output(std::span<const uint8_t> bytes) {
  {
    std::lock_guard lk(scrollback_mu_);
    scrollback_.append(bytes);
  }
  queue_for_current(std::nullopt, [&](ClientQueue::Sender& q) { return q.push_output(bytes); });
}

EncodedFrame Shared::scrollback_frame(FrameType type) {
  std::lock_guard lk(scrollback_mu_);
  // Size, header and copy all happen under one lock, so the length in the header matches the bytes
  // that follow.
  auto buf = std::make_shared<support::WipingBytes>(kFrameHeaderLen + scrollback_.size());
  write_frame_header(buf->data(), type, static_cast<uint32_t>(scrollback_.size()));
  scrollback_.copy_to(buf->data() + kFrameHeaderLen);
  return buf;
}

void Shared::install_client(ClientSlot slot) {
  std::optional<ClientSlot> previous;
  {
    std::lock_guard lk(client_mu_);
    previous = std::exchange(client_, std::move(slot));
    if (previous) {
      if (previous->writer->is_set()) {
        support::diag("mirel-pty-host: prior client (id={}) writer thread already exited before eviction",
                      previous->id);
      }
      ::shutdown(previous->socket.get(), SHUT_RDWR);
    }
  }
  // The previous slot's sender, writer handle and socket are released here.
}

void Shared::send_if_current(std::optional<uint64_t> only, FrameType type, std::span<const uint8_t> payload) {
  {
    // An early check that saves encoding a frame nobody will get. The slot may change after it, so
    // the call below checks again.
    std::lock_guard lk(client_mu_);
    if (!client_ || (only && *only != client_->id)) return;
  }
  send_if_current(only, encode_frame(type, payload));
}

void Shared::send_if_current(std::optional<uint64_t> only, const EncodedFrame& frame) {
  queue_for_current(only, [&](ClientQueue::Sender& q) { return q.push_frame(frame); });
}

void Shared::send_snapshot() {
  queue_for_current(std::nullopt, [&](ClientQueue::Sender& q) {
    // A refused claim reports Queued, because any other result would make queue_for_current evict
    // the client.
    if (!q.claim_snapshot()) return ClientQueue::Push::Queued;
    EncodedFrame frame;
    try {
      frame = scrollback_frame(FrameType::ScrollbackSnapshot);
    } catch (...) {
      // Without this the claim would outlive the failed attempt and block later snapshots for this
      // client.
      q.release_snapshot();
      throw;
    }
    auto r = q.push_frame(std::move(frame), true);
    if (r != ClientQueue::Push::Queued) q.release_snapshot();
    return r;
  });
}

template <typename Push>
void Shared::queue_for_current(std::optional<uint64_t> only, Push push) {
  ClientQueue::Sender sender;
  uint64_t id = 0;
  {
    std::lock_guard lk(client_mu_);
    if (!client_ || (only && *only != client_->id)) return;
    // The push runs on a copy, outside the slot mutex: send_snapshot's push takes the scrollback
    // mutex, and the two must not be held together.
    sender = client_->sender;
    id = client_->id;
  }
  if (push(sender) == ClientQueue::Push::Queued) return;

  bool was_current = false;
  std::optional<ClientSlot> evicted;
  {
    std::lock_guard lk(client_mu_);
    // A new client may have taken the slot during the push; the id check keeps it from being
    // evicted for its predecessor's failure.
    if (client_ && client_->id == id) {
      evicted = std::exchange(client_, std::nullopt);
      ::shutdown(evicted->socket.get(), SHUT_RDWR);
      was_current = true;
    }
  }
  evicted.reset();
  support::diag("mirel-pty-host: evicting client {} — writer queue full or closed (was_current={})", id,
                was_current);
}

bool Shared::remove_if_current(uint64_t id) {
  // Declared before the lock, so it is destroyed after the mutex is released.
  std::optional<ClientSlot> removed;
  std::lock_guard lk(client_mu_);
  if (!client_ || client_->id != id) return false;
  removed = std::exchange(client_, std::nullopt);
  return true;
}

bool Shared::has_current() {
  std::lock_guard lk(client_mu_);
  return client_.has_value();
}

std::optional<ClientSlot> Shared::take_current() {
  std::lock_guard lk(client_mu_);
  return std::exchange(client_, std::nullopt);
}

}  // namespace mirel::pty_host
