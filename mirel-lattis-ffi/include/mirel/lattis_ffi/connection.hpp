// A connection to a peer: the handle that the JavaScript layer holds, the listener that
// receives its frames, datagrams and end, and the slot through which an inbox reaches it.
//
// Every operation may be called from any thread. The synchronous ones never wait for the
// network and sit behind the core's panic barriers; send and open_channel are awaitables
// that may be awaited from any executor (their work runs as tasks on the core runtime).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "mirel/lattis_ffi/channel.hpp"
#include "mirel/lattis_ffi/error.hpp"
#include "mirel/lattis_ffi/receive_budget.hpp"

namespace mirel::lattis_ffi {

// Receives what a connection delivers. Called from the core runtime's threads, possibly
// from several at once, never under a lock of the core; an implementation may call back
// into the connection (credit, disconnect) from inside a call. A call runs on the worker
// that carries the connection's endpoint, its transport and its other connections: it must
// not block, nor wait for work of the core, which would then never run.
class LattisConnectionListener {
 public:
  virtual ~LattisConnectionListener() = default;
  // One received frame of a channel.
  virtual void on_message(LattisChannel channel, std::vector<std::uint8_t> data) = 0;
  // One received datagram.
  virtual void on_datagram(std::vector<std::uint8_t> data) = 0;
  // The connection has ended: at most once, and only for a connection whose connect
  // completed. A frame or datagram whose delivery had begun may still follow it.
  virtual void on_closed(LattisCloseReason reason) = 0;
};

// A cell set at most once with a weak handle to the connection (the inbox's way back to
// its connection, for credit and closing). Shared by the inbox and the connect.
class AttachSlot {
 public:
  // False when the slot was already set (then it is left as it was).
  bool try_set(LattisConnectionWeak weak);
  bool is_set() const;
  std::optional<LattisConnectionWeak> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<LattisConnectionWeak> weak_;
};

// The 0-RTT part of the connect telemetry.
enum class ZeroRttOutcome : std::uint8_t {
  Disabled = 0,     // early open not asked for; the handshake went through 0-RTT
  Unavailable = 1,  // no 0-RTT possible for this peer: full handshake
  Accepted = 2,     // early open asked for; the peer accepted 0-RTT
  Rejected = 3,     // early open asked for; the peer rejected 0-RTT
};

class ConnShared;

class LattisConnection {
 public:
  // The connect makes connections (see ConnShared::create); the handle owns one.
  explicit LattisConnection(std::shared_ptr<ConnShared> shared);
  // Releasing the last handle ends the connection (LocallyClosed, the peer sees "client
  // dropped", the listener is not told) and stops its background tasks.
  ~LattisConnection();
  LattisConnection(const LattisConnection&) = delete;
  LattisConnection& operator=(const LattisConnection&) = delete;

  // Sends one frame (at most 4194304 bytes) on a channel, opening its stream when needed.
  // Frames of one channel go out in the order their sends began. Resolving means the
  // transport took the frame: it can still be lost when a later write on the stream fails
  // and the stream is reset, or when the peer's reader is retired; there are no retries.
  // If the caller stops waiting, the write still runs to its end.
  asio::awaitable<std::expected<void, LattisError>> send(LattisChannel channel, std::vector<std::uint8_t> data);
  // Opens the channel's stream now (or finds it open).
  asio::awaitable<std::expected<void, LattisError>> open_channel(LattisChannel channel);

  // Ends the connection (LocallyClosed; the peer sees "client disconnect"); the listener
  // gets on_closed. A second call does nothing.
  void disconnect();
  // Why the connection ended, also before its own bookkeeping has seen the transport close.
  std::optional<LattisCloseReason> close_reason() const;
  // Queues one unreliable datagram.
  std::expected<void, LattisError> send_datagram(std::vector<std::uint8_t> data);
  // 64 lowercase hex digits; also after the end.
  std::string remote_node_id() const;
  std::optional<std::uint32_t> max_datagram_size() const;
  std::uint64_t datagram_send_buffer_space() const;
  bool is_lan() const;
  bool is_direct() const;

  // Connect telemetry.
  std::uint64_t connect_ms() const;
  ZeroRttOutcome zero_rtt() const;
  bool early_open() const;

  // The connect's last step: none when the connection is open (it is now armed, and its
  // listener will hear of its end), else the reason it ended during setup.
  std::optional<LattisCloseReason> arm();

  const std::shared_ptr<ConnShared>& shared() const { return shared_; }

 private:
  std::shared_ptr<ConnShared> shared_;
};

}  // namespace mirel::lattis_ffi
