// A QUIC connection to a peer, its bidirectional streams and its datagrams.
//
// Threads: every member may be called from any thread, also at once from several.
// Asynchronous operations are Asio awaitables; the completion resumes the awaiting
// coroutine on its own executor.
//
// Cancellation: every awaitable operation honours cancellation_type::terminal of the
// awaiting coroutine's cancellation slot (which Asio emits when the coroutine is aborted
// or loses a race): it ends promptly by throwing asio::system_error(operation_aborted),
// as Asio's own awaitables do, and never touches a caller's buffer after that. The slot's
// handler may run on a thread other than the one that started the operation. What a
// cancelled operation leaves behind is stated with each operation; the object itself
// stays usable unless said otherwise.
//
// Implementations built with g++ 12: a lambda or aggregate temporary written as an
// argument inside a co_await expression can be destroyed twice; name it first and pass
// the named object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "mirel/p2p/errors.hpp"
#include "mirel/p2p/types.hpp"

namespace mirel::p2p {

// The sending half of a stream. Releasing it while it is neither finished nor reset
// finishes it: bytes already accepted are still delivered.
class SendStream {
 public:
  virtual ~SendStream() = default;

  // The QUIC stream id.
  virtual std::uint64_t id() const = 0;

  // Hands all of `data` to the stream; completes once every byte has been accepted
  // (flow control may hold the write back while the peer does not read). One write at a
  // time per stream. Cancelled: a prefix of `data` may have been accepted and will be
  // sent; the stream is still open (reset it to discard).
  virtual asio::awaitable<std::expected<void, WriteError>> write_all(Bytes data) = 0;

  // Ends the stream after the bytes already accepted; returns at once. ClosedStream when
  // it was already finished or reset.
  virtual std::expected<void, WriteError> finish() = 0;

  // Abandons the stream at once (RESET_STREAM with `code`); unsent bytes are dropped.
  // Resetting a finished or reset stream does nothing.
  virtual void reset(std::uint64_t code) = 0;
};

// The receiving half of a stream. Releasing it before the end asks the peer to stop
// sending (STOP_SENDING with code 0).
class RecvStream {
 public:
  virtual ~RecvStream() = default;

  virtual std::uint64_t id() const = 0;

  // Fills the whole of `buffer`. FinishedEarly when the stream ends first (with the bytes
  // that were read). One read at a time per stream. Cancelled: the bytes already read are
  // lost to the caller; reading on is allowed but starts mid-way.
  virtual asio::awaitable<std::expected<void, ReadError>> read_exact(std::span<std::uint8_t> buffer) = 0;

  // Reads what is available, at least one byte and at most buffer.size(), waiting when
  // nothing is; nothing (std::nullopt) at the end of the stream. Cancelled: nothing read.
  virtual asio::awaitable<std::expected<std::optional<std::size_t>, ReadError>> read_some(
      std::span<std::uint8_t> buffer) = 0;

  // Asks the peer to stop sending (STOP_SENDING with `code`); later reads fail with
  // ClosedStream. Stopping twice does nothing.
  virtual void stop(std::uint64_t code) = 0;
};

// Both halves of one bidirectional stream.
struct BiStream {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
  // For a stream the peer opened (accept_bi): its first bytes arrived as 0-RTT early data.
  // False for streams this side opened.
  bool early = false;
};

class Connection {
 public:
  virtual ~Connection() = default;

  // The peer's public key, as authenticated by the handshake (for a 0-RTT connection:
  // the key that was dialled, confirmed by the handshake's verdict).
  virtual PublicKey remote_node_id() const = 0;

  // Opens a new bidirectional stream. Waits while the peer allows no further stream.
  // The peer learns of the stream with its first byte. Fails with the connection's error
  // once it has ended. Cancelled: no stream was opened (or it is released unused).
  virtual asio::awaitable<std::expected<BiStream, ConnectionError>> open_bi() = 0;

  // Waits for the next stream that the peer opened (and sent at least one byte on).
  // Cancelled: no stream is lost.
  virtual asio::awaitable<std::expected<BiStream, ConnectionError>> accept_bi() = 0;

  // Queues one unreliable datagram (RFC 9221) and returns at once. When the send buffer
  // cannot hold it, older queued datagrams are dropped to make room.
  virtual std::expected<void, SendDatagramError> send_datagram(Bytes data) = 0;

  // Waits for the next datagram from the peer; the connection's error once it has ended
  // and no received datagram is left. Cancelled: no datagram is lost.
  virtual asio::awaitable<std::expected<Bytes, ConnectionError>> read_datagram() = 0;

  // The largest datagram that send_datagram takes now (it follows the path's maximum UDP
  // payload); nothing when datagrams cannot be sent on this connection.
  virtual std::optional<std::size_t> max_datagram_size() const = 0;

  // Free bytes in the datagram send buffer.
  virtual std::size_t datagram_send_buffer_space() const = 0;

  // Closes the connection at once with an application close (`code`, `reason` bytes sent
  // to the peer). Every waiting and later operation fails with LocallyClosed; close_reason()
  // is LocallyClosed from then on. Closing a closed connection does nothing.
  virtual void close(std::uint64_t code, std::span<const std::uint8_t> reason) = 0;

  // Why the connection ended; nothing while it is open.
  virtual std::optional<ConnectionError> close_reason() const = 0;

  // Waits until the connection has ended, and gives close_reason(). Any number of
  // waiters. Cancelled: nothing changes.
  virtual asio::awaitable<ConnectionError> closed() = 0;

  // The network paths the connection has now (relayed or direct), in no special order.
  virtual std::vector<TransportAddr> paths() const = 0;
  // The path that carries the traffic now, when the connection has chosen one.
  virtual std::optional<TransportAddr> selected_path() const = 0;
};

// A connection attempt whose handshake has not completed.
class Connecting {
 public:
  virtual ~Connecting() = default;

  // Goes on as 0-RTT when a resumable session from an earlier connection to the same
  // peer is held: returns a connection usable at once, whose streams opened before the
  // verdict carry early data. Nothing when 0-RTT is not possible; then handshake() makes
  // a full handshake. Call at most once, before handshake().
  virtual std::shared_ptr<Connection> zero_rtt() = 0;

  enum class ZeroRtt : std::uint8_t {
    NotAttempted,  // zero_rtt() was not called or gave nothing
    Accepted,      // the peer accepted the early data
    Rejected,      // the peer rejected it: every stream opened before the verdict has failed
                   // (ZeroRttRejected); the connection itself goes on as an ordinary one
  };
  struct Established {
    std::shared_ptr<Connection> connection;  // the same object zero_rtt() gave, if it gave one
    ZeroRtt zero_rtt = ZeroRtt::NotAttempted;
  };

  // Waits for the handshake to complete (after zero_rtt(): for the peer's verdict). The
  // peer must prove the dialled key; a mismatch is a TransportError. Cancelled: the
  // attempt is abandoned and its connection closed.
  virtual asio::awaitable<std::expected<Established, ConnectionError>> handshake() = 0;
};

}  // namespace mirel::p2p
