// The state the host's threads share for output: the masker, the scrollback ring and the
// slot of the one current client.
//
// Lock order: the masker's lock may be held while emit_output runs; inside it the
// scrollback mutex is taken and released, and only then the client-slot mutex. No thread
// holds the scrollback and client-slot mutexes at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "client_writer.hpp"
#include "output_masker.hpp"
#include "scrollback.hpp"
#include "fd_io.hpp"

namespace mirel::pty_host {

struct ClientSlot {
  ClientQueue::Sender sender;
  std::shared_ptr<WriterState> writer;
  UniqueFd socket;
  uint64_t id = 0;
};

// Client ids: never reused; a failed handshake consumes one.
uint64_t next_client_id();

class Shared {
 public:
  Shared(std::shared_ptr<OutputMasker> masker, ScrollbackBuffer scrollback)
      : masker(std::move(masker)), scrollback_(std::move(scrollback)) {}

  const std::shared_ptr<OutputMasker> masker;

  // Appends released output to the ring, then sends it to the current client (absorbed
  // by the client's newest queued output frame while that one waits and has room).
  void emit_output(std::span<const uint8_t> bytes);

  // The ring, oldest first, encoded once as a frame of `type` (a replay or a snapshot).
  EncodedFrame scrollback_frame(FrameType type);

  // Makes `slot` current, evicting the previous client.
  void install_client(ClientSlot slot);

  // Queues a frame for the current client (only for client `only`, when given) without
  // waiting; a client whose queue is full or whose writer has ended is evicted.
  void send_if_current(std::optional<uint64_t> only, FrameType type, std::span<const uint8_t> payload);
  void send_if_current(std::optional<uint64_t> only, const EncodedFrame& frame);

  // Queues a snapshot of the ring for the current client, unless one is already
  // outstanding for it: that one answers this request too.
  void send_snapshot();

  // Releases the slot's share of client `id` if it is current (without shutting the
  // connection down: its writer still writes out what is queued).
  bool remove_if_current(uint64_t id);

  // Whether a client is current (taken under the slot mutex alone).
  bool has_current();

  // Takes the current client out of the slot, if any (used at exit to let its writer drain).
  std::optional<ClientSlot> take_current();

 private:
  // Queues on the current client's queue through `push`; a client whose queue is full or
  // whose writer has ended is evicted.
  template <typename Push>
  void queue_for_current(std::optional<uint64_t> only, Push push);

  std::mutex scrollback_mu_;
  ScrollbackBuffer scrollback_;
  std::mutex client_mu_;
  std::optional<ClientSlot> client_;
};

}  // namespace mirel::pty_host
