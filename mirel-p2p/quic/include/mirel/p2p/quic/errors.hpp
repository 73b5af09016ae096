// Why a QUIC connection ended, why a datagram was refused, and the error codes of the
// asynchronous stream and connection operations.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace mirel::p2p::quic {

// Why a connection is no longer usable.
struct ConnectionError {
  enum class Kind {
    LocallyClosed,     // this side closed it (any code)
    ApplicationClose,  // the peer's application closed it: code and reason
    TransportClose,    // the peer closed it with a transport error (handshake refusals included)
    TimedOut,          // idle time-out or handshake time-out
    Reset,             // the peer answered with a stateless reset
    Failed,            // a local protocol or internal failure
  };
  Kind kind = Kind::LocallyClosed;
  uint64_t code = 0;
  std::string reason;  // the peer's reason bytes as received, or our own description

  // A human-readable description, e.g. "closed by peer: 7 (bye)" or
  // "transport error 0x12a: TLS alert 42 (bad_certificate)".
  std::string text() const;
  bool operator==(const ConnectionError&) const = default;
};

// Errors of the asynchronous operations.
enum class Errc {
  connection_lost = 1,  // the connection ended; see Connection::close_error()
  stream_reset,         // the peer reset the stream (code in Stream::reset_code())
  stop_sending,         // the peer asked us to stop sending on the stream
  early_data_rejected,  // the stream was opened in 0-RTT and the peer rejected early data
  endpoint_closed,      // the endpoint is closed
  handshake_failed,     // the handshake did not complete; see close_error()
  no_address,           // no usable address was given
  stream_closed,        // the local side already finished or reset the stream
};
const std::error_category& quic_category();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), quic_category()}; }

struct DatagramError {
  enum class Kind { Unsupported, Disabled, TooLarge, ConnectionLost };
  Kind kind;
  uint64_t max = 0;           // TooLarge: the current limit (0 when there is none)
  ConnectionError lost = {};  // ConnectionLost: why
};

}  // namespace mirel::p2p::quic

template <>
struct std::is_error_code_enum<mirel::p2p::quic::Errc> : std::true_type {};
