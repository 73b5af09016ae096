// The facility's error values. Each has a kind that callers branch on and a display
// text for diagnostics; none is an exception.
#pragma once

#include <cstdint>
#include <string>

#include "mirel/p2p/types.hpp"

namespace mirel::p2p {

// Why a QUIC connection is no longer usable.
struct ConnectionError {
  enum class Kind : std::uint8_t {
    ApplicationClosed,  // the peer's application closed it (QUIC APPLICATION_CLOSE): code, reason
    Reset,              // the peer sent a stateless reset
    TimedOut,           // the idle time-out passed without hearing from the peer
    LocallyClosed,      // this side closed it (Connection::close, endpoint close)
    VersionMismatch,    // the peer speaks no QUIC version of ours
    TransportError,     // a transport-level failure detected here (TLS alert, protocol violation): code, detail
    ConnectionClosed,   // the peer closed it at the transport level (QUIC CONNECTION_CLOSE): code, reason
    CidsExhausted,      // no connection id left to use
  };

  Kind kind = Kind::LocallyClosed;
  std::uint64_t code = 0;  // the QUIC error code, where the kind has one
  Bytes reason;            // the close frame's reason bytes, as received (any bytes)
  std::string detail;      // a description for TransportError

  static ConnectionError application_closed(std::uint64_t code, Bytes reason) {
    return {Kind::ApplicationClosed, code, std::move(reason), {}};
  }
  static ConnectionError connection_closed(std::uint64_t code, Bytes reason) {
    return {Kind::ConnectionClosed, code, std::move(reason), {}};
  }
  static ConnectionError transport_error(std::uint64_t code, std::string detail) {
    return {Kind::TransportError, code, {}, std::move(detail)};
  }
  static ConnectionError of(Kind kind) { return {kind, 0, {}, {}}; }

  // One line, e.g. "closed by peer application: error 7", "timed out", "reset by peer".
  std::string display() const;
  bool operator==(const ConnectionError&) const = default;
};

// Why a write on a send stream failed.
struct WriteError {
  enum class Kind : std::uint8_t {
    Stopped,          // the peer asked to stop (STOP_SENDING): code
    ConnectionLost,   // the connection ended: connection
    ClosedStream,     // the stream was already finished or reset here
    ZeroRttRejected,  // the stream was opened in 0-RTT and the peer rejected 0-RTT
  };
  Kind kind = Kind::ClosedStream;
  std::uint64_t code = 0;
  ConnectionError connection;

  std::string display() const;
};

// Why a read on a receive stream failed.
struct ReadError {
  enum class Kind : std::uint8_t {
    FinishedEarly,    // the peer finished the stream before the buffer was full: bytes_read
    Reset,            // the peer reset the stream (RESET_STREAM): code
    ConnectionLost,   // the connection ended: connection
    ClosedStream,     // this side already stopped the stream
    ZeroRttRejected,  // the stream was opened in 0-RTT and the peer rejected 0-RTT
  };
  Kind kind = Kind::ClosedStream;
  std::uint64_t code = 0;
  std::uint64_t bytes_read = 0;
  ConnectionError connection;

  std::string display() const;
};

// Why a datagram could not be queued for sending.
struct SendDatagramError {
  enum class Kind : std::uint8_t {
    UnsupportedByPeer,  // the peer did not offer datagrams in its transport parameters
    Disabled,           // datagrams are disabled on this side (TransportConfig::datagrams_enabled)
    TooLarge,           // larger than Connection::max_datagram_size()
    ConnectionLost,     // the connection ended: connection
  };
  Kind kind = Kind::ConnectionLost;
  ConnectionError connection;

  std::string display() const;
};

}  // namespace mirel::p2p
