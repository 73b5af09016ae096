/*
 * Pins the text forms and equality rules of the endpoint types: what keys and relay URLs parse to,
 * print as and report on bad input, when two addresses count as one, and how connection errors
 * read. Whole strings are compared, so a reworded message or a changed canonical form fails here.
 * Only the default relay test changes state kept outside itself, and it empties that list again at
 * its end.
 */
#include <gtest/gtest.h>

#include "mirel/p2p/endpoint.hpp"
#include "mirel/support/encoding.hpp"

namespace mirel::p2p {
namespace {

TEST(PublicKey, ParsesHexAndRefusesOtherForms) {
  std::string hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  auto key = PublicKey::parse(hex);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->to_string(), hex);
  EXPECT_EQ(key->short_label(), "d75a9801");
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  ASSERT_TRUE(PublicKey::parse(upper));
  EXPECT_EQ(PublicKey::parse(upper)->to_string(), hex);

  // Dropping one digit leaves 63 valid ones, so only the length can be at fault.
  EXPECT_EQ(PublicKey::parse(hex.substr(1)).error().message(), "invalid length: expected 64 hex digits, got 63");
  EXPECT_EQ(PublicKey::parse("").error().message(), "invalid length: expected 64 hex digits, got 0");
  std::string bad = hex;
  bad[10] = 'g';
  // The length is still 64 here, which leaves the "g" as the only reason to refuse.
  EXPECT_EQ(PublicKey::parse(bad).error().message(), "invalid character: expected hex digits");
}

TEST(SecretKey, DerivesTheRfc8032PublicKey) {
  auto secret = support::hex_decode("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
  // The span has a fixed extent of 32, so the decoded secret must hold at least 32 bytes; its 64
  // hex digits give exactly that.
  SecretKey key(std::span<const std::uint8_t, 32>(secret->data(), 32));
  EXPECT_EQ(key.public_key().to_string(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST(RelayUrl, CanonicalTextAndFaults) {
  struct Case {
    const char* in;
    const char* out;  // canonical text, or the error message
    bool ok;
  };
  // Scheme and host come out in lower case, and a port is dropped only when it is the scheme's
  // own: 443 for https and 80 for http, while 8443 stays. A missing path becomes "/", also in
  // front of a query.
  const Case cases[] = {
      {"https://relay.example.com", "https://relay.example.com/", true},
      {"HTTPS://Relay.Example.COM:443/", "https://relay.example.com/", true},
      {"http://relay.example.com:80", "http://relay.example.com/", true},
      {"https://relay.example.com:8443/x?y=1", "https://relay.example.com:8443/x?y=1", true},
      {"https://[::1]:7842", "https://[::1]:7842/", true},
      {"http://127.0.0.1:3340", "http://127.0.0.1:3340/", true},
      {"https://r.example?q", "https://r.example/?q", true},
      {"", "empty URL", false},
      {"relay.example.com", "missing scheme", false},
      {"ftp://relay.example.com", "unsupported scheme ftp: a relay URL uses http or https", false},
      {"https://", "empty host", false},
      {"https://:443", "empty host", false},
      {"https://host:99999", "invalid port number", false},
      {"https://host:", "invalid port number", false},
      {"https://host:+1", "invalid port number", false},
      {"https://us er@host", "invalid character in URL", false},
      {"https://user@host", "a relay URL has no user info", false},
      {"https://host/#frag", "a relay URL has no fragment", false},
      {"https://[zz::1]/", "invalid IPv6 address", false},
      {"https://ho$t/", "invalid host character", false},
  };
  for (const auto& c : cases) {
    auto url = RelayUrl::parse(c.in);
    // A mismatch must stop the test here, because the next line reads the text or the error
    // according to the expected outcome.
    ASSERT_EQ(url.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? url->text() : url.error().message(), c.out) << c.in;
  }
}

TEST(EndpointAddr, IsASetOfAddresses) {
  EndpointAddr addr;
  auto relay = *RelayUrl::parse("https://relay.example.com");
  asio::ip::udp::endpoint direct(asio::ip::make_address("192.168.1.2"), 7000);
  asio::ip::udp::endpoint direct6(asio::ip::make_address("fe80::1"), 7001);
  addr.addrs.insert(relay);
  addr.addrs.insert(direct);
  addr.addrs.insert(direct);
  addr.addrs.insert(direct6);
  addr.addrs.insert(*RelayUrl::parse("HTTPS://relay.example.com/"));
  // Five inserts leave three entries: the repeated direct address collapses, and so does the
  // second relay URL, whose upper-case scheme and trailing slash vanish in the canonical form.
  EXPECT_EQ(addr.addrs.size(), 3u);
  EXPECT_EQ(addr.relay_urls().size(), 1u);
  EXPECT_EQ(addr.direct_addrs().size(), 2u);
  EXPECT_EQ(to_string(TransportAddr(direct)), "192.168.1.2:7000");
  EXPECT_EQ(to_string(TransportAddr(direct6)), "[fe80::1]:7001");
  EXPECT_EQ(to_string(TransportAddr(relay)), "https://relay.example.com/");
}

TEST(DefaultRelays, EmptyUntilATestSetsThem) {
  // This holds only while no earlier test in the same process has left relays set.
  EXPECT_TRUE(default_relay_urls().empty());
  EXPECT_EQ(RelayMode::default_mode().kind, RelayMode::Kind::Default);
  set_default_relay_urls_for_testing({*RelayUrl::parse("https://a.example")});
  EXPECT_EQ(RelayMode::default_mode().urls.size(), 1u);
  // Empties the list again so that later tests see the initial state.
  set_default_relay_urls_for_testing({});
}

TEST(ConnectionError, DisplayTexts) {
  EXPECT_EQ(ConnectionError::application_closed(7, {}).display(), "closed by peer application: error 7");
  EXPECT_EQ(ConnectionError::of(ConnectionError::Kind::TimedOut).display(), "timed out");
  // The code is printed in decimal: 0x12a is 256 + 42 = 298.
  EXPECT_EQ(ConnectionError::transport_error(0x12a, "peer key mismatch").display(),
            "transport error 298: peer key mismatch");
  ReadError early{ReadError::Kind::FinishedEarly, 0, 2, {}};
  EXPECT_EQ(early.display(), "stream finished early (2 bytes read)");
  // The nested connection error supplies the words after the colon.
  WriteError lost{WriteError::Kind::ConnectionLost, 0, ConnectionError::of(ConnectionError::Kind::Reset)};
  EXPECT_EQ(lost.display(), "connection lost: reset by peer");
}

}  // namespace
}  // namespace mirel::p2p
