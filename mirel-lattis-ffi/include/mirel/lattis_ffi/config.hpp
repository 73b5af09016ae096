// The configuration records that the JavaScript layer fills, their conversion into the
// facility's values with the checks and messages of each, the dial budget, and the node
// id of a secret key.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

#include "mirel/lattis_ffi/error.hpp"
#include "mirel/p2p/types.hpp"

namespace mirel::lattis_ffi {

struct LattisRelayMode {
  enum class Kind : std::uint8_t { Default = 0, Disabled = 1, Custom = 2 };
  Kind kind = Kind::Default;
  std::vector<std::string> urls;  // Custom: the relay servers' URLs
};

struct LattisEndpointConfig {
  std::vector<std::uint8_t> secret_key;
  LattisRelayMode relay_mode;
};

struct LattisPeerAddr {
  std::string node_id;
  std::vector<std::string> direct_addrs;
  std::optional<std::string> relay_url;
};

struct LattisConnectOptions {
  std::optional<std::uint32_t> timeout_ms;
  bool local_discovery = false;
  bool zero_rtt_early_open = false;
};

// The bounds within which a caller's timeout_ms is honoured.
inline constexpr std::uint32_t kMinTimeoutMs = 500;
inline constexpr std::uint32_t kMaxTimeoutMs = 60000;

std::expected<p2p::SecretKey, LattisError> parse_secret_key(std::span<const std::uint8_t> bytes);
std::expected<p2p::RelayMode, LattisError> parse_relay_mode(const LattisRelayMode& mode);
std::expected<p2p::EndpointAddr, LattisError> parse_peer_addr(const LattisPeerAddr& peer);

// An IPv4 address and port ("1.2.3.4:5"), or a bracketed IPv6 address and port
// ("[::1]:5"); nothing for any other form.
std::optional<asio::ip::udp::endpoint> parse_socket_addr(std::string_view text);

// How long one dial (connect and handshake) may take. Writes one line when timeout_ms is
// given but out of range.
std::chrono::milliseconds dial_budget(const LattisConnectOptions& options, const LattisPeerAddr& peer);

// The node id (64 lowercase hex digits of the Ed25519 public key) of a 32-byte secret key.
std::expected<std::string, LattisError> lattis_node_id_for_secret_key(std::vector<std::uint8_t> secret_key);

}  // namespace mirel::lattis_ffi
