/*
 * Implements the value types that name a peer and the ways to reach it: keys, relay URLs and
 * transport addresses. Parsing checks text completely before it builds a value, and failures come
 * back as errors with a message. Relay URLs are rewritten to one normal form, so different
 * spellings of a relay give the same text. The only shared state is the process-wide list of
 * default relays, which is read and replaced under a mutex.
 */
#include "mirel/p2p/types.hpp"

#include <arpa/inet.h>
#include <nettle/eddsa.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "mirel/support/encoding.hpp"
#include "mirel/support/wiping.hpp"

namespace mirel::p2p {

namespace {

// Compares ASCII ranges directly, so the result doesn't depend on the locale and negative char
// values are harmless, unlike with isxdigit.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

std::mutex g_default_relays_mutex;
// Returns a reference to the shared list, so callers must hold g_default_relays_mutex for as long
// as they use it.
std::vector<RelayUrl>& default_relays_storage() {
  static auto* list = new std::vector<RelayUrl>();  // never destroyed: read until process exit
  return *list;
}

}  // namespace

// Accepts exactly two hex digits per byte, in either case. It checks the form of the text only,
// not whether the bytes are a valid curve point.
std::expected<PublicKey, Error> PublicKey::parse(std::string_view text) {
  if (text.size() != 2 * kSize) {
    return std::unexpected(Error(fmt::format("invalid length: expected 64 hex digits, got {}", text.size())));
  }
  if (!std::all_of(text.begin(), text.end(), is_hex_digit)) {
    return std::unexpected(Error("invalid character: expected hex digits"));
  }
  auto bytes = support::hex_decode(text);
  std::array<std::uint8_t, kSize> out{};
  // The result is used without a test because the length and digit checks above have already ruled
  // out bad hex. It must give exactly kSize bytes to fit the array.
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return PublicKey(out);
}

std::string PublicKey::to_string() const { return support::hex_encode(bytes_); }

SecretKey::SecretKey(std::span<const std::uint8_t, kSize> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }

// Wipes the secret so that it doesn't stay readable in memory after the object is gone.
SecretKey::~SecretKey() { support::wipe(bytes_.data(), bytes_.size()); }

// Derives the Ed25519 public key from the secret on each call; nothing is cached.
PublicKey SecretKey::public_key() const {
  std::array<std::uint8_t, PublicKey::kSize> pub{};
  nettle_ed25519_sha512_public_key(pub.data(), bytes_.data());
  return PublicKey(pub);
}

std::expected<RelayUrl, Error> RelayUrl::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(Error("empty URL"));
  // Read as unsigned, bytes of non-ASCII text are 0x80 or more and fail the upper bound; spaces
  // and control characters fail the lower one.
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f) return std::unexpected(Error("invalid character in URL"));
  }
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::unexpected(Error("missing scheme"));
  std::string scheme = lowered(text.substr(0, sep));
  int default_port = 0;
  if (scheme == "http") {
    default_port = 80;
  } else if (scheme == "https") {
    default_port = 443;
  } else {
    return std::unexpected(Error(fmt::format("unsupported scheme {}: a relay URL uses http or https", scheme)));
  }
  std::string_view rest = text.substr(sep + 3);
  if (rest.find('#') != std::string_view::npos) return std::unexpected(Error("a relay URL has no fragment"));
  auto authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  // The npos case needs its own branch, since substr with that start would throw. Above, npos as a
  // length simply takes the rest.
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  // Looks at the authority only, so an '@' in the path or query is allowed.
  if (authority.find('@') != std::string_view::npos) return std::unexpected(Error("a relay URL has no user info"));

  std::string host;
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(Error("invalid IPv6 address"));
    std::string inner(authority.substr(1, close - 1));
    in6_addr a6{};
    // Going through binary form and back checks the address and gives it one spelling:
    // "2001:DB8:0:0:0:0:0:1" becomes "2001:db8::1".
    if (inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return std::unexpected(Error("invalid IPv6 address"));
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    host = fmt::format("[{}]", buf);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(Error("invalid port number"));
      port_text = after.substr(1);
      if (port_text.empty()) return std::unexpected(Error("invalid port number"));
    }
  } else {
    // Splits at the first colon. An IPv6 address without brackets is therefore refused:
    // "2001:db8::1" gives the host "2001" and the port text "db8::1", which isn't a number.
    auto colon = authority.find(':');
    std::string_view name = authority.substr(0, colon);
    if (name.empty()) return std::unexpected(Error("empty host"));
    for (char c : name) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_';
      if (!ok) return std::unexpected(Error("invalid host character"));
    }
    host = lowered(name);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return std::unexpected(Error("invalid port number"));
    }
  }
  std::string port_part;
  if (!port_text.empty()) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The end check refuses trailing characters such as "80x". The length limit of five refuses
    // "000080", while "00080" passes as 80.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535 || port_text.size() > 5) {
      return std::unexpected(Error("invalid port number"));
    }
    // A port equal to the scheme's default is left out, so the URL with it and the URL without it
    // give the same text.
    if (static_cast<int>(port) != default_port) port_part = fmt::format(":{}", port);
  }
  const char* slash = (tail.empty() || tail.front() == '?') ? "/" : "";
  return RelayUrl(fmt::format("{}://{}{}{}{}", scheme, host, port_part, slash, tail));
}

// Returns a copy made under the lock, so the caller can keep using it while another thread
// replaces the list.
std::vector<RelayUrl> default_relay_urls() {
  std::lock_guard lock(g_default_relays_mutex);
  return default_relays_storage();
}

void set_default_relay_urls_for_testing(std::vector<RelayUrl> urls) {
  std::lock_guard lock(g_default_relays_mutex);
  default_relays_storage() = std::move(urls);
}

// Keeps the order of addrs and any repeats; an address with no relay URL simply adds nothing.
std::vector<RelayUrl> EndpointAddr::relay_urls() const {
  std::vector<RelayUrl> out;
  for (const auto& a : addrs) {
    if (const auto* r = std::get_if<RelayUrl>(&a)) out.push_back(*r);
  }
  return out;
}

std::vector<asio::ip::udp::endpoint> EndpointAddr::direct_addrs() const {
  std::vector<asio::ip::udp::endpoint> out;
  for (const auto& a : addrs) {
    if (const auto* d = std::get_if<asio::ip::udp::endpoint>(&a)) out.push_back(*d);
  }
  return out;
}

std::string to_string(const TransportAddr& addr) {
  if (const auto* r = std::get_if<RelayUrl>(&addr)) return r->text();
  const auto& ep = std::get<asio::ip::udp::endpoint>(addr);
  // IPv6 addresses get brackets so that the port's colon can be told from those in the address:
  // "[::1]:80".
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace mirel::p2p
