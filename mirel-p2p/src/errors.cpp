/*
 * Turns the connection, stream and datagram errors into one-line texts for people to read. Each
 * display() switches on the error's kind and adds only the fields that belong to it, such as a
 * code or a byte count. Write, read and datagram errors caused by a lost connection nest the text
 * of the connection error they carry, so the root cause stays visible.
 */
#include "mirel/p2p/errors.hpp"

#include <fmt/format.h>

namespace mirel::p2p {

std::string ConnectionError::display() const {
  switch (kind) {
    case Kind::ApplicationClosed: return fmt::format("closed by peer application: error {}", code);
    case Kind::Reset: return "reset by peer";
    case Kind::TimedOut: return "timed out";
    case Kind::LocallyClosed: return "closed";
    case Kind::VersionMismatch: return "peer doesn't implement any supported version";
    case Kind::TransportError:
      // The detail is optional; without it the text stops after the code, so no dangling colon is
      // left.
      return detail.empty() ? fmt::format("transport error {}", code) : fmt::format("transport error {}: {}", code, detail);
    case Kind::ConnectionClosed: return fmt::format("closed by peer: error {}", code);
    case Kind::CidsExhausted: return "connection ids exhausted";
  }
  // Reached only if kind holds a value outside the cases above. With no default label, compilers
  // can warn when a new kind isn't handled.
  return "unknown connection error";
}

std::string WriteError::display() const {
  switch (kind) {
    case Kind::Stopped: return fmt::format("sending stopped by peer: error {}", code);
    // The nested error gives the reason: a timeout reads "connection lost: timed out".
    case Kind::ConnectionLost: return fmt::format("connection lost: {}", connection.display());
    case Kind::ClosedStream: return "closed stream";
    case Kind::ZeroRttRejected: return "0-RTT rejected";
  }
  return "unknown write error";
}

std::string ReadError::display() const {
  switch (kind) {
    // Reports how much arrived before the stream ended, for example "stream finished early (12
    // bytes read)".
    case Kind::FinishedEarly: return fmt::format("stream finished early ({} bytes read)", bytes_read);
    case Kind::Reset: return fmt::format("stream reset by peer: error {}", code);
    case Kind::ConnectionLost: return fmt::format("connection lost: {}", connection.display());
    case Kind::ClosedStream: return "closed stream";
    case Kind::ZeroRttRejected: return "0-RTT rejected";
  }
  return "unknown read error";
}

std::string SendDatagramError::display() const {
  switch (kind) {
    case Kind::UnsupportedByPeer: return "datagrams not supported by peer";
    case Kind::Disabled: return "datagram support disabled";
    case Kind::TooLarge: return "datagram too large";
    case Kind::ConnectionLost: return fmt::format("connection lost: {}", connection.display());
  }
  return "unknown datagram error";
}

}  // namespace mirel::p2p
