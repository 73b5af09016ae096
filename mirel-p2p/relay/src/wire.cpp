/*
 * Builds and parses the relay's binary frames and the HTTP/1.1 upgrade messages. A frame is a type
 * byte, a four-byte little-endian payload length and the payload. Decoder takes bytes in pieces of
 * any size through feed(), and next() hands out whole frames until it returns an empty optional; a
 * bad header stops it for good. For the upgrade, find_head_end locates the end of the head, and
 * both parse functions rely on parse_head for the shared checks.
 */
#include "mirel/p2p/relay/wire.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace mirel::p2p::relay {

namespace {

// Writes the header only; the caller must then append exactly payload_size bytes. A payload of 300
// (0x012C) gives the length bytes 2C 01 00 00.
std::vector<std::uint8_t> frame(FrameType type, std::size_t payload_size) {
  // Decoder refuses a longer frame as TooLarge.
  assert(payload_size <= kMaxPayload);
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderSize + payload_size);
  out.push_back(static_cast<std::uint8_t>(type));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(payload_size >> (8 * i)));
  return out;
}

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The node id counts towards the payload, so a packet may hold at most kMaxPayload - kNodeIdSize
// bytes.
std::vector<std::uint8_t> node_and_packet(FrameType type, const NodeId& node, std::span<const std::uint8_t> packet) {
  auto out = frame(type, kNodeIdSize + packet.size());
  append(out, node);
  append(out, packet);
  return out;
}

// Whether a payload of `length` bytes is the right size for `type`; nothing for an unknown type.
std::optional<bool> size_fits(std::uint8_t type, std::uint32_t length) {
  switch (static_cast<FrameType>(type)) {
    case FrameType::Challenge:
      return length == kChallengeSize;
    case FrameType::Register:
      return length == kNodeIdSize + kSignatureSize;
    case FrameType::Registered:
    case FrameType::Goodbye:
      return length == 0;
    case FrameType::Send:
    case FrameType::Recv:
      // Strictly greater, so a Send or Recv with an empty packet is refused.
      return length > kNodeIdSize;
    case FrameType::PeerGone:
      return length == kNodeIdSize;
    case FrameType::Ping:
    case FrameType::Pong:
      return length == kPingSize;
  }
  // A byte that matches no case ends up here, which lets next() tell an unknown type from a wrong
  // size.
  return std::nullopt;
}

// Must agree with size_fits: next() copies kNodeIdSize bytes for these types without another
// length check, so size_fits has to demand at least that many for each of them.
bool carries_node(FrameType type) {
  return type == FrameType::Register || type == FrameType::Send || type == FrameType::Recv ||
         type == FrameType::PeerGone;
}

// Folds ASCII letters only, so the result does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the comma-separated header value holds `token` (case-insensitively).
bool has_token(std::string_view value, std::string_view token) {
  while (true) {
    auto comma = value.find(',');
    // Without a comma, substr takes the whole rest. "keep-alive, Upgrade" is compared as
    // "keep-alive", then as "Upgrade" once trimmed.
    if (iequals(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

struct Head {
  std::string_view start_line;
  bool upgrade_ours = false;
  bool connection_upgrade = false;
};

// Splits a head into its start line and the two headers we look at; refuses bytes that
// cannot be in an HTTP head.
std::expected<Head, std::string> parse_head(std::string_view head) {
  if (head.size() > kMaxUpgradeHead) return std::unexpected("head too long");
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and pass
  // the test below.
  for (unsigned char c : head) {
    if (c == 0 || c >= 0x80) return std::unexpected("invalid byte in head");
  }
  auto end = head.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::unexpected("incomplete head");
  // Keeps the first CRLF of the blank-line ending, so each remaining line ends in CRLF and the
  // searches below always find one. "GET / HTTP/1.1\r\nA: b\r\n\r\n" becomes "GET / HTTP/1.1\r\nA:
  // b\r\n". Bytes after the blank line are not parsed.
  head = head.substr(0, end + 2);
  Head out;
  auto first = head.find("\r\n");
  out.start_line = head.substr(0, first);
  head.remove_prefix(first + 2);
  while (!head.empty()) {
    auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    auto colon = line.find(':');
    // An empty name is refused as well as a missing colon.
    if (colon == std::string_view::npos || colon == 0) return std::unexpected("malformed header line");
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    // The flags are only ever set, so a repeated header counts if one of its copies holds the
    // token. The name is not trimmed: "Upgrade :" does not match.
    if (iequals(name, "upgrade") && has_token(value, kProtocolToken)) out.upgrade_ours = true;
    if (iequals(name, "connection") && has_token(value, "upgrade")) out.connection_upgrade = true;
  }
  return out;
}

}  // namespace

std::string_view describe(DecodeError error) {
  switch (error) {
    case DecodeError::UnknownType:
      return "unknown frame type";
    case DecodeError::TooLarge:
      return "frame over the size cap";
    case DecodeError::WrongSize:
      return "frame of the wrong size for its type";
  }
  return "invalid frame";
}

std::vector<std::uint8_t> encode_challenge(const Challenge& challenge) {
  auto out = frame(FrameType::Challenge, kChallengeSize);
  append(out, challenge);
  return out;
}

std::vector<std::uint8_t> encode_register(const NodeId& node, const Signature& signature) {
  auto out = frame(FrameType::Register, kNodeIdSize + kSignatureSize);
  append(out, node);
  append(out, signature);
  return out;
}

std::vector<std::uint8_t> encode_registered() { return frame(FrameType::Registered, 0); }

std::vector<std::uint8_t> encode_send(const NodeId& destination, std::span<const std::uint8_t> packet) {
  return node_and_packet(FrameType::Send, destination, packet);
}

std::vector<std::uint8_t> encode_recv(const NodeId& source, std::span<const std::uint8_t> packet) {
  return node_and_packet(FrameType::Recv, source, packet);
}

std::vector<std::uint8_t> encode_peer_gone(const NodeId& node) {
  auto out = frame(FrameType::PeerGone, kNodeIdSize);
  append(out, node);
  return out;
}

std::vector<std::uint8_t> encode_ping(const std::array<std::uint8_t, kPingSize>& data) {
  auto out = frame(FrameType::Ping, kPingSize);
  append(out, data);
  return out;
}

std::vector<std::uint8_t> encode_pong(std::span<const std::uint8_t, kPingSize> data) {
  auto out = frame(FrameType::Pong, kPingSize);
  append(out, data);
  return out;
}

std::vector<std::uint8_t> encode_goodbye() { return frame(FrameType::Goodbye, 0); }

// After each feed, call next() until it yields no frame, or unread frames pile up in the buffer.
// Input after a failure is dropped.
void Decoder::feed(std::span<const std::uint8_t> bytes) {
  if (failed_) return;
  // Drop what earlier frames used before the buffer grows, so it holds at most one frame
  // plus what arrived after it.
  if (consumed_ > 0 && consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  } else if (consumed_ > kMaxPayload) {
    // Used bytes are moved out only once they exceed kMaxPayload, which saves shifting the buffer
    // after each small frame.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
    consumed_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// An empty optional means more bytes are needed. An error is permanent, because after a bad header
// there is no telling where the next frame starts.
std::expected<std::optional<Frame>, DecodeError> Decoder::next() {
  if (failed_) return std::unexpected(*failed_);
  std::size_t available = buffer_.size() - consumed_;
  if (available < kHeaderSize) return std::optional<Frame>{};
  const std::uint8_t* p = buffer_.data() + consumed_;
  std::uint32_t length = 0;
  // Reverses the loop in frame(): 2C 01 00 00 gives 0x2C + 0x01 * 256 = 300.
  for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(p[1 + i]) << (8 * i);
  // The header is judged before the payload arrives, so a wrong length is refused without
  // buffering what it announces.
  auto fits = size_fits(p[0], length);
  if (!fits) failed_ = DecodeError::UnknownType;
  else if (length > kMaxPayload) failed_ = DecodeError::TooLarge;
  else if (!*fits) failed_ = DecodeError::WrongSize;
  if (failed_) return std::unexpected(*failed_);
  // Nothing has been consumed yet, so the next call reads the same header again.
  if (available < kHeaderSize + length) return std::optional<Frame>{};

  Frame out;
  out.type = static_cast<FrameType>(p[0]);
  const std::uint8_t* payload = p + kHeaderSize;
  std::size_t rest = length;
  if (carries_node(out.type)) {
    std::memcpy(out.node.data(), payload, kNodeIdSize);
    payload += kNodeIdSize;
    rest -= kNodeIdSize;
  }
  // Copied out, because feed() may move or clear the buffer. For Register this is the signature;
  // for PeerGone it is empty.
  out.data.assign(payload, payload + rest);
  consumed_ += kHeaderSize + length;
  return std::optional<Frame>(std::move(out));
}

// The layout is label, zero byte, URL, zero byte, challenge. Signer and verifier must build
// identical bytes, so changing any part invalidates signatures made with the old layout.
std::vector<std::uint8_t> registration_message(std::string_view relay_url, const Challenge& challenge) {
  constexpr std::string_view kLabel = "mirel-relay/1 register";
  // Sized up front and filled by copy: g++ 12 misreads a chain of inserts here as an overflow.
  std::vector<std::uint8_t> out(kLabel.size() + 1 + relay_url.size() + 1 + challenge.size(), 0);
  // The + 1 steps over a separator that the constructor already set to zero. The label has 22
  // bytes, so with a 20-byte URL the challenge starts at 22 + 1 + 20 + 1 = 44.
  auto at = std::copy(kLabel.begin(), kLabel.end(), out.begin()) + 1;
  at = std::copy(relay_url.begin(), relay_url.end(), at) + 1;
  std::copy(challenge.begin(), challenge.end(), at);
  return out;
}

// The path must start with '/' and contain no space, or parse_upgrade_request refuses it.
std::string upgrade_request(std::string_view path, std::string_view host_header) {
  std::string out = "GET ";
  out += path;
  out += " HTTP/1.1\r\nHost: ";
  out += host_header;
  out += "\r\nConnection: Upgrade\r\nUpgrade: ";
  out += kProtocolToken;
  out += "\r\n\r\n";
  return out;
}

std::string upgrade_response() {
  return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: " + std::string(kProtocolToken) +
         "\r\n\r\n";
}

std::string upgrade_refusal() {
  return "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

// The result counts the blank line: for "abc\r\n\r\nXY" it is 3 + 4 = 7, the index of X. No value
// means the head is still incomplete.
std::optional<std::size_t> find_head_end(std::string_view bytes) {
  auto at = bytes.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at + 4;
}

std::expected<std::string, std::string> parse_upgrade_request(std::string_view head) {
  auto parsed = parse_head(head);
  if (!parsed) return std::unexpected(parsed.error());
  std::string_view line = parsed->start_line;
  if (!line.starts_with("GET ")) return std::unexpected("not a GET request");
  line.remove_prefix(4);
  auto space = line.find(' ');
  // Everything after the first space must equal the version, so a second space is refused. "/relay
  // HTTP/1.1" splits at 6 into "/relay" and "HTTP/1.1".
  if (space == std::string_view::npos || line.substr(space + 1) != "HTTP/1.1") {
    return std::unexpected("malformed request line");
  }
  std::string_view path = line.substr(0, space);
  if (path.empty() || path.front() != '/') return std::unexpected("malformed request path");
  if (!parsed->upgrade_ours) return std::unexpected("no upgrade to " + std::string(kProtocolToken));
  if (!parsed->connection_upgrade) return std::unexpected("no Connection: Upgrade");
  return std::string(path);
}

std::expected<void, std::string> parse_upgrade_response(std::string_view head) {
  auto parsed = parse_head(head);
  if (!parsed) return std::unexpected(parsed.error());
  std::string_view line = parsed->start_line;
  if (!line.starts_with("HTTP/1.1 ")) return std::unexpected("malformed status line");
  // The prefix is 9 characters long, so substr cannot throw, even when nothing follows it.
  std::string_view status = line.substr(9, 3);
  // The character at index 12, just after the code, must be a space or absent, so "1011" does not
  // pass as 101.
  if (status != "101" || (line.size() > 12 && line[12] != ' ')) {
    return std::unexpected("relay answered " + std::string(line.substr(9)));
  }
  if (!parsed->upgrade_ours) return std::unexpected("relay does not speak " + std::string(kProtocolToken));
  return {};
}

}  // namespace mirel::p2p::relay
