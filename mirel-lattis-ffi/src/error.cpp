/*
 * Converts p2p failures into close reasons and errors and renders both as text. A connection error
 * becomes a LattisCloseReason, which a LattisError can carry and print through the reason's
 * debug(). Text from the peer is made valid UTF-8 when it is taken in, then quoted and escaped
 * when printed, so it cannot split or reorder a log line. Each error fills only the fields its
 * kind needs, and display() picks the matching ones by kind.
 */
#include "mirel/lattis_ffi/error.hpp"

#include <fmt/format.h>

namespace mirel::lattis_ffi {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the start of `s`, or of the maximal
// ill-formed prefix as a negative number (at least 1 byte), following the Unicode
// recommendation for replacing ill-formed sequences.
int utf8_sequence(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte unchecked, so the input must not be empty; the loop in utf8_lossy sees to
  // that.
  unsigned char lead = b(0);
  if (lead < 0x80) return 1;
  int need = 0;
  // These bounds apply to the second byte only; later ones may be 80..BF. The branches narrow them
  // where the lead byte alone is not enough: E0 and F0 raise the floor to exclude overlong forms,
  // ED lowers the ceiling to exclude surrogates, and F4 lowers it to stop at U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    need = 2;
  } else if (lead == 0xED) {
    need = 2, hi = 0x9F;
  } else if (lead == 0xF0) {
    need = 3, lo = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    need = 3;
  } else if (lead == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5 upwards cannot start a sequence.
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    // Input ended early: E2 82 at the end fails at i = 2 and gives -2, so both bytes become one
    // replacement.
    if (static_cast<std::size_t>(i) >= s.size()) return -i;
    unsigned char c = b(i);
    unsigned char l = i == 1 ? lo : 0x80;
    unsigned char h = i == 1 ? hi : 0xBF;
    // The offending byte is not counted, so it is read again as a possible start. E2 41 gives -1,
    // and the 'A' survives.
    if (c < l || c > h) return -i;
  }
  return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Exact for valid input. A replacement takes three bytes for the one to three it stands in for,
  // so the output may outgrow this.
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    // Never 0, so each pass removes at least one byte and the loop ends.
    int n = utf8_sequence(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else {
      out.append(kReplacement);
      bytes.remove_prefix(-n);
    }
  }
  return out;
}

std::string debug_quote(std::string_view text) {
  // Done first so that the checks below meet only whole sequences. E2 and C2 are then always lead
  // bytes, and a match cannot begin inside another character.
  std::string valid = utf8_lossy(text);
  std::string out;
  out.reserve(valid.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < valid.size(); ++i) {
    auto c = static_cast<unsigned char>(valid[i]);
    // Here continue moves the for loop to the next byte, while break goes on to the
    // control-character checks.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:02x}}}", c);
      continue;
    }
    // Line and paragraph separators (U+2028, U+2029) and the bidirectional embedding,
    // override and isolate controls (U+202A..U+202E, U+2066..U+2069) would break or
    // reorder a log line: E2 80 A8..AE and E2 81 A6..A9.
    if (c == 0xE2 && i + 2 < valid.size()) {
      auto b1 = static_cast<unsigned char>(valid[i + 1]);
      auto b2 = static_cast<unsigned char>(valid[i + 2]);
      if ((b1 == 0x80 && b2 >= 0xA8 && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9)) {
        // Rebuilds the code point from its low bits: for E2 80 AE, 0x2000 | 0 | 0x2E is U+202E;
        // for E2 81 A6, 0x2000 | 0x40 | 0x26 is U+2066.
        unsigned cp = 0x2000u | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
        out += fmt::format("\\u{{{:x}}}", cp);
        // Together with the loop's own ++i this steps over all three bytes.
        i += 2;
        continue;
      }
    }
    // C1 controls U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < valid.size()) {
      auto next = static_cast<unsigned char>(valid[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        // After C2 the second byte equals the code point: C2 85 is U+0085.
        out += fmt::format("\\u{{{:02x}}}", next);
        ++i;
        continue;
      }
    }
    // Other multi-byte characters pass through unchanged, one byte per turn.
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
  return out;
}

LattisCloseReason LattisCloseReason::from_connection_error(const p2p::ConnectionError& error) {
  using K = p2p::ConnectionError::Kind;
  switch (error.kind) {
    case K::ApplicationClosed:
      // The reason is raw bytes that need not be UTF-8, so it is repaired before being stored.
      return peer_closed(error.code,
                         utf8_lossy({reinterpret_cast<const char*>(error.reason.data()), error.reason.size()}));
    case K::Reset: return reset();
    case K::TimedOut: return timed_out();
    case K::LocallyClosed: return locally_closed();
    default: return other(error.display());
  }
}

std::string_view LattisCloseReason::name() const {
  switch (kind) {
    case Kind::LocallyClosed: return "LocallyClosed";
    case Kind::PeerClosed: return "PeerClosed";
    case Kind::TimedOut: return "TimedOut";
    case Kind::Reset: return "Reset";
    case Kind::EndpointClosed: return "EndpointClosed";
    case Kind::Other: return "Other";
  }
  return "Other";
}

// Only the kinds with a payload print more than their name, for example PeerClosed { code: 7,
// reason: "bye" }.
std::string LattisCloseReason::debug() const {
  switch (kind) {
    case Kind::PeerClosed: return fmt::format("PeerClosed {{ code: {}, reason: {} }}", code, debug_quote(reason));
    case Kind::Other: return fmt::format("Other {{ message: {} }}", debug_quote(message));
    default: return std::string(name());
  }
}

LattisError LattisError::connection_closed(LattisCloseReason reason) {
  LattisError e(Kind::ConnectionClosed, {});
  e.reason_ = std::move(reason);
  return e;
}

// size_ and max_ are shared with datagram_too_large; the kind decides how display() words them.
LattisError LattisError::message_too_large(std::uint64_t size, std::uint64_t max) {
  LattisError e(Kind::MessageTooLarge, {});
  e.size_ = size;
  e.max_ = max;
  return e;
}

LattisError LattisError::datagram_too_large(std::uint64_t size, std::uint64_t max) {
  LattisError e(Kind::DatagramTooLarge, {});
  e.size_ = size;
  e.max_ = max;
  return e;
}

LattisError LattisError::from_datagram(const p2p::SendDatagramError& error, std::uint64_t size,
                                       std::optional<std::uint32_t> max) {
  using K = p2p::SendDatagramError::Kind;
  switch (error.kind) {
    case K::UnsupportedByPeer:
    case K::Disabled: return datagrams_unsupported();
    // A missing max is stored as 0, and display() then prints a 0-byte path limit.
    case K::TooLarge: return datagram_too_large(size, max.value_or(0));
    case K::ConnectionLost: return connection_closed(LattisCloseReason::from_connection_error(error.connection));
  }
  return internal("unknown datagram error");
}

std::string_view LattisError::name() const {
  switch (kind_) {
    case Kind::InvalidArgument: return "InvalidArgument";
    case Kind::Timeout: return "Timeout";
    case Kind::ConnectFailed: return "ConnectFailed";
    case Kind::Cancelled: return "Cancelled";
    case Kind::StreamFailed: return "StreamFailed";
    case Kind::ConnectionClosed: return "ConnectionClosed";
    case Kind::EndpointClosed: return "EndpointClosed";
    case Kind::MessageTooLarge: return "MessageTooLarge";
    case Kind::DatagramTooLarge: return "DatagramTooLarge";
    case Kind::DatagramsUnsupported: return "DatagramsUnsupported";
    case Kind::Internal: return "Internal";
  }
  return "Internal";
}

// text_ is a detail after the prefix for most kinds that use it, but the subject for Timeout:
// "connect" becomes "connect timed out".
std::string LattisError::display() const {
  switch (kind_) {
    case Kind::InvalidArgument: return "invalid argument: " + text_;
    case Kind::Timeout: return text_ + " timed out";
    case Kind::ConnectFailed: return "connect failed: " + text_;
    case Kind::Cancelled: return "cancelled";
    case Kind::StreamFailed: return "stream failed: " + text_;
    case Kind::ConnectionClosed: return "connection closed: " + reason_.debug();
    case Kind::EndpointClosed: return "endpoint closed";
    case Kind::MessageTooLarge: return fmt::format("message of {} bytes exceeds the {}-byte limit", size_, max_);
    case Kind::DatagramTooLarge: return fmt::format("datagram of {} bytes exceeds the {}-byte path limit", size_, max_);
    case Kind::DatagramsUnsupported: return "datagrams unsupported on this connection";
    case Kind::Internal: return "internal error: " + text_;
  }
  return "internal error";
}

}  // namespace mirel::lattis_ffi
