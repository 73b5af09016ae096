// The core's closed error type and the reasons a connection ends, with their fixed
// texts and the conversions from the transport's errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mirel/p2p/errors.hpp"

namespace mirel::lattis_ffi {

// `text` between double quotes, with `"` and `\` escaped by a backslash, newline, carriage
// return, tab and NUL as \n, \r, \t, \0, and every other control character (C0, DEL, C1)
// as \u{xx}, and the line separators and bidirectional controls (U+2028, U+2029,
// U+202A..U+202E, U+2066..U+2069) as \u{2028} etc., so a peer's text can never add lines,
// terminal escapes or reordered text to a log. Invalid UTF-8 is replaced by U+FFFD.
std::string debug_quote(std::string_view text);

// `bytes` as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

struct LattisCloseReason {
  enum class Kind : std::uint8_t { LocallyClosed = 0, PeerClosed = 1, TimedOut = 2, Reset = 3, EndpointClosed = 4, Other = 5 };

  Kind kind = Kind::LocallyClosed;
  std::uint64_t code = 0;  // PeerClosed: the peer's application close code
  std::string reason;      // PeerClosed: the peer's reason text
  std::string message;     // Other

  static LattisCloseReason locally_closed() { return {}; }
  static LattisCloseReason peer_closed(std::uint64_t code, std::string reason) {
    return {Kind::PeerClosed, code, std::move(reason), {}};
  }
  static LattisCloseReason timed_out() { return {Kind::TimedOut, 0, {}, {}}; }
  static LattisCloseReason reset() { return {Kind::Reset, 0, {}, {}}; }
  static LattisCloseReason endpoint_closed() { return {Kind::EndpointClosed, 0, {}, {}}; }
  static LattisCloseReason other(std::string message) { return {Kind::Other, 0, {}, std::move(message)}; }

  // The transport's reason why a connection is no longer usable, as a close reason.
  static LattisCloseReason from_connection_error(const p2p::ConnectionError& error);

  // The variant name ("LocallyClosed", "PeerClosed", ...).
  std::string_view name() const;
  // LocallyClosed, PeerClosed { code: 7, reason: "bye" }, Other { message: "x" }, ...
  std::string debug() const;

  bool operator==(const LattisCloseReason&) const = default;
};

class LattisError {
 public:
  enum class Kind : std::uint8_t {
    InvalidArgument = 0,
    Timeout = 1,
    ConnectFailed = 2,
    Cancelled = 3,
    StreamFailed = 4,
    ConnectionClosed = 5,
    EndpointClosed = 6,
    MessageTooLarge = 7,
    DatagramTooLarge = 8,
    DatagramsUnsupported = 9,
    Internal = 10,
  };

  static LattisError invalid_argument(std::string detail) { return {Kind::InvalidArgument, std::move(detail)}; }
  static LattisError timeout(std::string_view operation) { return {Kind::Timeout, std::string(operation)}; }
  static LattisError connect_failed(std::string detail) { return {Kind::ConnectFailed, std::move(detail)}; }
  static LattisError cancelled() { return {Kind::Cancelled, {}}; }
  static LattisError stream_failed(std::string detail) { return {Kind::StreamFailed, std::move(detail)}; }
  static LattisError connection_closed(LattisCloseReason reason);
  static LattisError endpoint_closed() { return {Kind::EndpointClosed, {}}; }
  static LattisError message_too_large(std::uint64_t size, std::uint64_t max);
  static LattisError datagram_too_large(std::uint64_t size, std::uint64_t max);
  static LattisError datagrams_unsupported() { return {Kind::DatagramsUnsupported, {}}; }
  static LattisError internal(std::string detail) { return {Kind::Internal, std::move(detail)}; }

  // The transport's error for a failed datagram send of `size` bytes, with the connection's
  // maximum datagram size read after the failure.
  static LattisError from_datagram(const p2p::SendDatagramError& error, std::uint64_t size,
                                   std::optional<std::uint32_t> max);

  Kind kind() const { return kind_; }
  // InvalidArgument, ConnectFailed, StreamFailed, Internal: the detail; Timeout: the operation.
  const std::string& text() const { return text_; }
  // ConnectionClosed: the reason.
  const LattisCloseReason& reason() const { return reason_; }
  // MessageTooLarge, DatagramTooLarge.
  std::uint64_t size() const { return size_; }
  std::uint64_t max() const { return max_; }

  // The variant name ("InvalidArgument", ...), which the JavaScript layer uses as the code.
  std::string_view name() const;
  // The fixed display text with the payload filled in.
  std::string display() const;

  bool operator==(const LattisError&) const = default;

 private:
  LattisError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  LattisCloseReason reason_;
  std::uint64_t size_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace mirel::lattis_ffi
