// A client's frame queue: what the host has for one client and its writer thread has not
// yet written.
//
// The queue holds at most 256 frames. Shell output arrives in runs of a few hundred bytes,
// so one frame per run would fill those 256 places with a few milliseconds of output and
// evict any client that is a moment late. Instead an output frame that still waits in the
// queue absorbs the output that follows until it holds 64 KiB; only then does a new frame
// start. The 256-frame bound stays, and now means about 16 MiB behind.
//
// A frame belongs to the queue until the writer takes it; from then on nobody changes it.
//
// At most one scrollback snapshot is outstanding per client (claimed before its copy of
// the ring is made, released once the writer has written it), so a client that asks for
// snapshots and never reads them costs one copy of the ring, not one per request.
//
// Senders are copyable handles. When the last one is gone the queue is closed: the writer
// writes out what is queued, and is woken through `closed_fd()` if it is waiting on its
// socket, so it can bound that last drain.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "fd_io.hpp"
#include "protocol.hpp"

namespace mirel::pty_host {

inline constexpr size_t kClientQueueFrames = 256;
inline constexpr size_t kCoalescedOutputBytes = 64 * 1024;

// One queued frame: either an output frame that this queue alone owns (and may still grow
// while it waits), or a frame encoded once and shared.
class QueuedFrame {
 public:
  QueuedFrame() = default;
  QueuedFrame(EncodedFrame shared, bool snapshot) : shared_(std::move(shared)), snapshot_(snapshot) {}
  QueuedFrame(QueuedFrame&&) noexcept = default;
  QueuedFrame& operator=(QueuedFrame&&) noexcept = default;
  ~QueuedFrame();

  // A new TerminalData frame holding `payload`, with room to grow to `capacity` payload bytes.
  static QueuedFrame output(std::span<const uint8_t> payload, size_t capacity);

  const uint8_t* data() const { return shared_ ? shared_->data() : owned_.get(); }
  size_t size() const { return shared_ ? shared_->size() : len_; }
  bool snapshot() const { return snapshot_; }

  // Appends to a waiting output frame when the payload still fits; false otherwise.
  bool absorb(std::span<const uint8_t> payload);

 private:
  EncodedFrame shared_;
  std::unique_ptr<uint8_t[]> owned_;  // output: header and payload, wiped when released
  size_t len_ = 0;
  size_t cap_ = 0;
  bool snapshot_ = false;
};

class ClientQueue {
  struct State;

 public:
  enum class Push { Queued, Full, Closed };

  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s);
    Sender(const Sender& o);
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(state_, o.state_);
      return *this;
    }
    ~Sender() { reset(); }
    explicit operator bool() const { return state_ != nullptr; }

    // Output for the client: absorbed by the newest frame while that frame waits and has
    // room, else queued as a new frame. Full when 256 frames wait (or memory ran out).
    Push push_output(std::span<const uint8_t> payload);
    // Any other frame, queued as it is.
    Push push_frame(EncodedFrame frame, bool snapshot = false);

    // Claims the client's one snapshot place; false while a snapshot is outstanding.
    bool claim_snapshot();
    // Gives the place back when the claimed snapshot was not queued after all.
    void release_snapshot();

    void reset();

   private:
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
    ~Receiver() { reset(); }

    // Takes the next frame, waiting as long as needed; nothing once the queue is closed
    // and empty. The frame taken is the writer's alone.
    std::optional<QueuedFrame> recv();
    // Never blocks.
    std::optional<QueuedFrame> try_recv();
    // The writer has written a snapshot frame: the client may have another.
    void snapshot_written();
    // Whether every sender is gone.
    bool closed() const;
    // Readable once the queue is closed.
    int closed_fd() const;
    // Releases the receiving end: queued frames are dropped, sends fail from now on.
    void reset();

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make(size_t capacity = kClientQueueFrames,
                                          size_t coalesce_bytes = kCoalescedOutputBytes);
};

}  // namespace mirel::pty_host
