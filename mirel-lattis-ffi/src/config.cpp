/*
 * Turns the caller's plain settings (key bytes, relay choice, peer address, timeout) into the
 * transport's own types. The small text parsers answer with an empty optional, and the functions
 * above them turn that into an invalid_argument error that quotes the offending text. A list is
 * refused as a whole at its first bad entry. An unusable timeout is the exception: it is logged
 * and replaced by the default. Nothing here keeps state between calls; only the dial budget
 * depends on the limits in force.
 */
#include "mirel/lattis_ffi/config.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "mirel/lattis_ffi/runtime.hpp"
#include "mirel/lattis_ffi/timings.hpp"
#include "mirel/support/diag.hpp"
#include "mirel/support/wiping.hpp"

namespace mirel::lattis_ffi {

namespace {

std::expected<p2p::RelayUrl, LattisError> parse_relay_url(std::string_view text) {
  auto url = p2p::RelayUrl::parse(text);
  if (!url) {
    return std::unexpected(
        LattisError::invalid_argument(fmt::format("relay URL {}: {}", debug_quote(text), url.error().message())));
  }
  return *url;
}

// Takes plain decimal digits only, so "+80" and " 80" are refused while "080" gives 80. Five
// digits make at most 99999, which fits the integer, so the conversion needs no check of its own;
// the range check then refuses 65536 and above. Port 0 is accepted.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// The size must be checked first: taking a fixed-size prefix of a shorter span is undefined
// behaviour.
std::expected<p2p::SecretKey, LattisError> parse_secret_key(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != p2p::SecretKey::kSize) {
    return std::unexpected(
        LattisError::invalid_argument(fmt::format("secret key must be 32 bytes, got {}", bytes.size())));
  }
  return p2p::SecretKey(bytes.first<p2p::SecretKey::kSize>());
}

std::expected<p2p::RelayMode, LattisError> parse_relay_mode(const LattisRelayMode& mode) {
  switch (mode.kind) {
    case LattisRelayMode::Kind::Default: return p2p::RelayMode::default_mode();
    case LattisRelayMode::Kind::Disabled: return p2p::RelayMode::disabled();
    case LattisRelayMode::Kind::Custom: break;
  }
  // Only the custom kind gets here, as the other two return from the switch. An empty list is an
  // error and does not fall back to the default relays.
  if (mode.urls.empty()) return std::unexpected(LattisError::invalid_argument("custom relay mode needs at least one URL"));
  std::vector<p2p::RelayUrl> urls;
  urls.reserve(mode.urls.size());
  for (const auto& text : mode.urls) {
    auto url = parse_relay_url(text);
    if (!url) return std::unexpected(url.error());
    urls.push_back(std::move(*url));
  }
  return p2p::RelayMode::custom(std::move(urls));
}

// Accepts "[v6]:port" and "v4:port" with numeric addresses; host names are not looked up. For
// "[::1]:443" the bracket closes at index 4, the host is the three characters from index 1, and
// the port starts at index 6.
std::optional<asio::ip::udp::endpoint> parse_socket_addr(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The length test comes before the character after the bracket is read: "[::1]" ends at the
    // bracket and is refused there.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string host(text.substr(1, close - 1));
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    asio::ip::address_v6::bytes_type bytes;
    std::copy(std::begin(a6.s6_addr), std::end(a6.s6_addr), bytes.begin());
    return asio::ip::udp::endpoint(asio::ip::address_v6(bytes), *port);
  }
  // An IPv6 address without brackets fails below: "::1:443" splits into "::1" and "443", and "::1"
  // is no IPv4 address.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  // inet_pton leaves the address in network byte order, while Asio's integer constructor expects
  // host order.
  return asio::ip::udp::endpoint(asio::ip::address_v4(ntohl(a4.s_addr)), *port);
}

// A peer with neither a direct address nor a relay URL is valid here and yields an address holding
// just the key; dial_budget() treats that case separately.
std::expected<p2p::EndpointAddr, LattisError> parse_peer_addr(const LattisPeerAddr& peer) {
  auto key = p2p::PublicKey::parse(peer.node_id);
  if (!key) return std::unexpected(LattisError::invalid_argument(fmt::format("node id: {}", key.error().message())));
  p2p::EndpointAddr addr{*key, {}};
  for (const auto& text : peer.direct_addrs) {
    auto socket = parse_socket_addr(text);
    if (!socket) {
      return std::unexpected(LattisError::invalid_argument(
          fmt::format("direct address {}: invalid socket address syntax", debug_quote(text))));
    }
    addr.addrs.insert(*socket);
  }
  if (peer.relay_url) {
    auto url = parse_relay_url(*peer.relay_url);
    if (!url) return std::unexpected(url.error());
    addr.addrs.insert(std::move(*url));
  }
  return addr;
}

std::chrono::milliseconds dial_budget(const LattisConnectOptions& options, const LattisPeerAddr& peer) {
  const auto t = timings();
  bool nothing_to_dial = !peer.relay_url && peer.direct_addrs.empty();
  // The local-only budget needs both conditions. With the default limits, a peer without addresses
  // gets 8000 ms when local discovery is on and 10000 ms when it is off.
  auto base = (options.local_discovery && nothing_to_dial) ? t.dial_budget_local_only : t.dial_budget;
  if (!options.timeout_ms) return base;
  auto given = *options.timeout_ms;
  // Both bounds are inclusive. A value outside them is not clamped to the nearest bound but
  // dropped in favour of the base budget.
  if (given >= kMinTimeoutMs && given <= kMaxTimeoutMs) return std::chrono::milliseconds(given);
  support::diag("[lattis-ffi] ignoring out-of-range timeout_ms={} (expected {}..={}), using {}ms", given, kMinTimeoutMs,
                kMaxTimeoutMs, base.count());
  return base;
}

std::expected<std::string, LattisError> lattis_node_id_for_secret_key(std::vector<std::uint8_t> secret_key) {
  auto result = ffi_try("lattis_node_id_for_secret_key", [&]() -> std::expected<std::string, LattisError> {
    auto key = parse_secret_key(secret_key);
    if (!key) return std::unexpected(key.error());
    return key->public_key().to_string();
  });
  // Reached for a key of the wrong length too, since the lambda returns that error instead of
  // leaving the function. The vector was passed by value, so this clears the function's own
  // buffer, not one the caller copied it from.
  support::wipe(secret_key.data(), secret_key.size());
  return result;
}

}  // namespace mirel::lattis_ffi
