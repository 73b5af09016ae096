// The relay protocol on the wire: the HTTP upgrade that opens a link, the frames that
// follow it, and the registration message a node signs. Plain byte handling only (no Asio,
// no TLS), so a fuzz harness can link it alone.
//
// After "GET <path>" with "Upgrade: mirel-relay/1" and the relay's 101 answer, both sides
// exchange frames: [type u8][payload length u32 little-endian][payload], payload at most
// 64 KiB. The relay sends Challenge first; the node answers Register; the relay answers
// Registered (or closes). Then Send/Recv carry packets, PeerGone says a destination is not
// registered, Ping/Pong keep the link, Goodbye ends it gracefully.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirel::p2p::relay {

inline constexpr std::string_view kProtocolToken = "mirel-relay/1";
inline constexpr std::size_t kMaxPayload = 64 * 1024;
inline constexpr std::size_t kHeaderSize = 5;
inline constexpr std::size_t kNodeIdSize = 32;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kChallengeSize = 32;
inline constexpr std::size_t kPingSize = 8;
// The largest packet a Send or Recv frame carries (the payload also holds a node id).
inline constexpr std::size_t kMaxPacket = kMaxPayload - kNodeIdSize;
// The longest upgrade request or response head we read before giving up on it.
inline constexpr std::size_t kMaxUpgradeHead = 8 * 1024;

using NodeId = std::array<std::uint8_t, kNodeIdSize>;
using Signature = std::array<std::uint8_t, kSignatureSize>;
using Challenge = std::array<std::uint8_t, kChallengeSize>;

enum class FrameType : std::uint8_t {
  Challenge = 1,   // relay -> node: 32 random bytes
  Register = 2,    // node -> relay: node id, signature
  Registered = 3,  // relay -> node: empty
  Send = 4,        // node -> relay: destination node id, packet
  Recv = 5,        // relay -> node: source node id, packet
  PeerGone = 6,    // relay -> node: the node id a Send named, not registered
  Ping = 7,        // either way: 8 bytes, answered by Pong with the same bytes
  Pong = 8,
  Goodbye = 9,     // either way: empty; the sender closes the link after it
};

// A decoded frame. `node` is set for Register, Send, Recv and PeerGone; `data` holds the
// challenge, the signature, the packet or the ping bytes.
struct Frame {
  FrameType type{};
  NodeId node{};
  std::vector<std::uint8_t> data;

  bool operator==(const Frame&) const = default;
};

// Why incoming bytes are not a frame stream; a peer that sends one is closed.
enum class DecodeError : std::uint8_t { UnknownType, TooLarge, WrongSize };
std::string_view describe(DecodeError error);

// Encoders; each returns the whole frame, header included.
std::vector<std::uint8_t> encode_challenge(const Challenge& challenge);
std::vector<std::uint8_t> encode_register(const NodeId& node, const Signature& signature);
std::vector<std::uint8_t> encode_registered();
// The packet must be at most kMaxPacket bytes (callers check; larger is an invariant fault).
std::vector<std::uint8_t> encode_send(const NodeId& destination, std::span<const std::uint8_t> packet);
std::vector<std::uint8_t> encode_recv(const NodeId& source, std::span<const std::uint8_t> packet);
std::vector<std::uint8_t> encode_peer_gone(const NodeId& node);
std::vector<std::uint8_t> encode_ping(const std::array<std::uint8_t, kPingSize>& data);
std::vector<std::uint8_t> encode_pong(std::span<const std::uint8_t, kPingSize> data);
std::vector<std::uint8_t> encode_goodbye();

// An incremental decoder: feed bytes as they arrive, take frames out. A frame's header is
// checked (known type, length within the cap and right for the type) before its payload is
// waited for, so an oversized frame is refused without buffering it. After an error the
// decoder stays failed.
class Decoder {
 public:
  void feed(std::span<const std::uint8_t> bytes);
  // The next whole frame, nothing while one is still incomplete, or the stream's fault.
  std::expected<std::optional<Frame>, DecodeError> next();
  // Bytes fed but not yet taken out as frames.
  std::size_t buffered() const { return buffer_.size() - consumed_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t consumed_ = 0;
  std::optional<DecodeError> failed_;
};

// The bytes a node signs to register: "mirel-relay/1 register", a zero byte, the relay
// URL it dialled (canonical text), a zero byte, the challenge.
std::vector<std::uint8_t> registration_message(std::string_view relay_url, const Challenge& challenge);

// The upgrade request a node sends to open a link.
std::string upgrade_request(std::string_view path, std::string_view host_header);
// The relay's answer that accepts it.
std::string upgrade_response();
// The relay's answer to a request it refuses.
std::string upgrade_refusal();

// Where a request or response head ends ("\r\n\r\n"): the offset just past it, or nothing
// while it is incomplete.
std::optional<std::size_t> find_head_end(std::string_view bytes);

// Checks a complete request head (through its blank line): a GET with an HTTP/1.1
// request line and an Upgrade header naming our protocol. Returns the request path, or
// why it is refused.
std::expected<std::string, std::string> parse_upgrade_request(std::string_view head);
// Checks a complete response head: status 101 with an Upgrade header naming our protocol.
std::expected<void, std::string> parse_upgrade_response(std::string_view head);

}  // namespace mirel::p2p::relay
