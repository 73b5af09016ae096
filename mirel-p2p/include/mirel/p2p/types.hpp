// Value types of the peer-to-peer facility: node keys, relay URLs, relay modes and the
// transport addresses under which a node may be reached. All are plain values, safe to
// copy between threads.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/ip/udp.hpp>

#include "mirel/support/error.hpp"

namespace mirel::p2p {

using Error = mirel::support::Error;
using Bytes = std::vector<std::uint8_t>;

// An Ed25519 public key: a node's identity. Its text form is 64 lowercase hex digits.
class PublicKey {
 public:
  static constexpr std::size_t kSize = 32;

  PublicKey() = default;
  explicit PublicKey(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}

  // Parses the text form; upper-case hex digits are accepted too. The error's message
  // describes the fault (wrong length, a character that is not a hex digit).
  static std::expected<PublicKey, Error> parse(std::string_view text);

  const std::array<std::uint8_t, kSize>& bytes() const { return bytes_; }
  // 64 lowercase hex digits.
  std::string to_string() const;
  // The first 8 characters of the text form, for diagnostics.
  std::string short_label() const { return to_string().substr(0, 8); }

  auto operator<=>(const PublicKey&) const = default;

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

// An Ed25519 secret key (32 bytes, any value). Its bytes are wiped when it is released.
class SecretKey {
 public:
  static constexpr std::size_t kSize = 32;

  explicit SecretKey(std::span<const std::uint8_t, kSize> bytes);
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }
  // The Ed25519 public key (RFC 8032) of this secret key.
  PublicKey public_key() const;

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

// The URL of a relay server. Only http and https URLs with a host are relay URLs. The
// text form is canonical (scheme and host in lower case, the scheme's default port left
// out, an empty path written as "/"), so two relay URLs are the same relay exactly when
// their texts are equal.
class RelayUrl {
 public:
  // The error's message describes the fault ("empty URL", "missing scheme", ...).
  static std::expected<RelayUrl, Error> parse(std::string_view text);

  const std::string& text() const { return text_; }

  auto operator<=>(const RelayUrl&) const = default;

 private:
  explicit RelayUrl(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The facility's built-in default relay list. This build runs no relay service, so the
// list is empty unless a test sets one.
std::vector<RelayUrl> default_relay_urls();
// Test seam: replaces the default relay list for the whole process.
void set_default_relay_urls_for_testing(std::vector<RelayUrl> urls);

// Which relay servers an endpoint uses.
struct RelayMode {
  enum class Kind : std::uint8_t { Default, Disabled, Custom };

  Kind kind = Kind::Disabled;
  // The relays of the mode: the default list for Default (copied when the mode is made),
  // none for Disabled, the given ones (at least one) for Custom.
  std::vector<RelayUrl> urls;

  static RelayMode default_mode() { return {Kind::Default, default_relay_urls()}; }
  static RelayMode disabled() { return {Kind::Disabled, {}}; }
  static RelayMode custom(std::vector<RelayUrl> urls) { return {Kind::Custom, std::move(urls)}; }
};

// One way to reach a node: through a relay server, or directly at a UDP socket address.
using TransportAddr = std::variant<RelayUrl, asio::ip::udp::endpoint>;

// A node id with the set of transport addresses known for it (each address once).
struct EndpointAddr {
  PublicKey node_id;
  std::set<TransportAddr> addrs;

  // The relay addresses in set order, then the direct ones likewise.
  std::vector<RelayUrl> relay_urls() const;
  std::vector<asio::ip::udp::endpoint> direct_addrs() const;
};

// Text of an address for diagnostics: the relay URL's text, or "ip:port" ("[ip6]:port").
std::string to_string(const TransportAddr& addr);

}  // namespace mirel::p2p
