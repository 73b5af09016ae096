/*
 * Feeds the conversion functions good and broken caller input and compares the converted value or
 * the exact error text. The parsers for secret keys, relay modes, socket addresses and peer
 * addresses return either a value or an error, while dial_budget always yields a duration and
 * reports a refused timeout on standard error. No connection is made here. The one piece of shared
 * state is the default relay list, which the relay test fills and then empties again so that later
 * tests don't inherit it.
 */
#include <gtest/gtest.h>

#include "mirel/lattis_ffi/config.hpp"
#include "mirel/support/encoding.hpp"

namespace mirel::lattis_ffi {
namespace {

// The public key belonging to the secret in Rfc8032TestVectorOne, in hex. The later tests reuse it
// as a node id that is known to parse.
const std::string kNode = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(SecretKey, OnlyThirtyTwoBytes) {
  for (std::size_t len : {0u, 31u, 33u}) {
    auto key = parse_secret_key(std::vector<std::uint8_t>(len, 1));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), LattisError::invalid_argument("secret key must be 32 bytes, got " + std::to_string(len)));
    auto id = lattis_node_id_for_secret_key(std::vector<std::uint8_t>(len, 1));
    // Both entry points must refuse a wrong length with the same error, so callers see one message
    // whichever they use.
    EXPECT_EQ(id.error(), key.error());
  }
  EXPECT_TRUE(parse_secret_key(std::vector<std::uint8_t>(32, 0)));  // all zeros too
  EXPECT_TRUE(lattis_node_id_for_secret_key(std::vector<std::uint8_t>(32, 0)));
}

TEST(NodeId, Rfc8032TestVectorOne) {
  auto secret = *support::hex_decode("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
  EXPECT_EQ(*lattis_node_id_for_secret_key(secret), kNode);
  EXPECT_EQ(*lattis_node_id_for_secret_key(secret), kNode);
  EXPECT_EQ(parse_secret_key(secret)->public_key().to_string(), kNode);
}

TEST(RelayMode, Conversions) {
  using K = LattisRelayMode::Kind;
  // A Default mode takes its URLs from this process-wide list and not from the caller, so the list
  // needs a known entry first.
  p2p::set_default_relay_urls_for_testing({*p2p::RelayUrl::parse("https://default.example")});
  auto def = parse_relay_mode({K::Default, {}});
  ASSERT_TRUE(def);
  EXPECT_EQ(def->kind, p2p::RelayMode::Kind::Default);
  ASSERT_EQ(def->urls.size(), 1u);
  // Parsing normalises the URL: an empty path comes back as "/".
  EXPECT_EQ(def->urls[0].text(), "https://default.example/");
  p2p::set_default_relay_urls_for_testing({});

  // "ignored" is no valid URL, yet the conversion succeeds: Disabled drops the list without
  // parsing it.
  auto off = parse_relay_mode({K::Disabled, {"ignored"}});
  ASSERT_TRUE(off);
  EXPECT_EQ(off->kind, p2p::RelayMode::Kind::Disabled);
  EXPECT_TRUE(off->urls.empty());

  EXPECT_EQ(parse_relay_mode({K::Custom, {}}).error(),
            LattisError::invalid_argument("custom relay mode needs at least one URL"));

  auto custom = parse_relay_mode({K::Custom, {"https://a.example", "http://b.example:8080/r"}});
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->kind, p2p::RelayMode::Kind::Custom);
  ASSERT_EQ(custom->urls.size(), 2u);
  EXPECT_EQ(custom->urls[1].text(), "http://b.example:8080/r");

  // The first bad URL ends the conversion; the third is not looked at.
  auto bad = parse_relay_mode({K::Custom, {"https://a.example", "not a \"url\"\n", "ftp://c"}});
  EXPECT_EQ(bad.error().display(), "invalid argument: relay URL \"not a \\\"url\\\"\\n\": invalid character in URL");
}

// An accepted address must print back exactly as it was written. The refusals pin the strict
// syntax: a port is required and ends at 65535, and a sign, a leading zero in an octet, a scope
// id, a host name or a leading space is an error.
TEST(SocketAddr, Ipv4AndBracketedIpv6Only) {
  struct Case {
    const char* text;
    const char* parsed;  // nullptr: refused
  };
  const Case cases[] = {
      {"192.168.1.2:7000", "192.168.1.2:7000"},
      {"[::1]:443", "[::1]:443"},
      {"[::ffff:10.0.0.1]:1", "[::ffff:10.0.0.1]:1"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"1.2.3.4:65535", "1.2.3.4:65535"},
      {"1.2.3.4:65536", nullptr},
      {"1.2.3.4", nullptr},
      {"1.2.3.4:", nullptr},
      {"1.2.3.4:+80", nullptr},
      {"01.2.3.4:80", nullptr},
      {"::1:80", nullptr},
      {"[::1]", nullptr},
      {"[::1]80", nullptr},
      {"[fe80::1%eth0]:80", nullptr},
      {"localhost:80", nullptr},
      {" 1.2.3.4:80", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto addr = parse_socket_addr(c.text);
    if (c.parsed == nullptr) {
      EXPECT_FALSE(addr) << c.text;
    } else {
      ASSERT_TRUE(addr) << c.text;
      EXPECT_EQ(p2p::to_string(p2p::TransportAddr(*addr)), c.parsed);
    }
  }
}

// The order is node id, direct addresses, relay URL, and the first failure is the one reported.
// The first case has all three wrong and yields the node id error; the second stops at "bad\taddr"
// and mentions neither "alsobad" nor the bad relay.
TEST(PeerAddr, ChecksInOrder) {
  struct Case {
    LattisPeerAddr peer;
    std::string error;
  };
  const Case cases[] = {
      {{"xyz", {"bad"}, "bad"}, "invalid argument: node id: invalid length: expected 64 hex digits, got 3"},
      {{kNode, {"1.2.3.4:5", "bad\taddr", "alsobad"}, "bad"},
       "invalid argument: direct address \"bad\\taddr\": invalid socket address syntax"},
      {{kNode, {}, ""}, "invalid argument: relay URL \"\": empty URL"},
      {{kNode, {}, "relay.example"}, "invalid argument: relay URL \"relay.example\": missing scheme"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_peer_addr(c.peer).error().display(), c.error);

  auto ok = parse_peer_addr({kNode, {"1.2.3.4:5", "[::1]:6", "1.2.3.4:5"}, "https://relay.example"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->node_id.to_string(), kNode);
  // addrs holds both kinds together: two distinct sockets plus one relay make 3.
  EXPECT_EQ(ok->addrs.size(), 3u);  // the repeated address counts once
  EXPECT_EQ(ok->relay_urls().size(), 1u);
  EXPECT_EQ(ok->direct_addrs().size(), 2u);
  auto bare = parse_peer_addr({kNode, {}, std::nullopt});
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->addrs.empty());
}

// Without a timeout the base is 10000 ms, or 8000 ms when the local flag is set and the peer has
// neither a relay nor a direct address. A given timeout counts from 500 to 60000 inclusive; 499
// and 60001 fall back to the base and log a line.
TEST(DialBudget, BaseBoundsAndTheIgnoredLine) {
  using ms = std::chrono::milliseconds;
  LattisPeerAddr nothing{kNode, {}, std::nullopt};
  LattisPeerAddr relay{kNode, {}, "https://r.example"};
  LattisPeerAddr direct{kNode, {"1.2.3.4:5"}, std::nullopt};
  struct Case {
    std::optional<std::uint32_t> timeout;
    bool local;
    const LattisPeerAddr* peer;
    ms budget;
    std::string line;
  };
  const std::string ignored = "[lattis-ffi] ignoring out-of-range timeout_ms=";
  const Case cases[] = {
      {std::nullopt, false, &nothing, ms(10000), ""},
      {std::nullopt, true, &nothing, ms(8000), ""},
      {std::nullopt, true, &relay, ms(10000), ""},
      {std::nullopt, true, &direct, ms(10000), ""},
      {500, false, &nothing, ms(500), ""},
      {60000, true, &nothing, ms(60000), ""},
      {499, false, &relay, ms(10000), ignored + "499 (expected 500..=60000), using 10000ms\n"},
      {60001, false, &relay, ms(10000), ignored + "60001 (expected 500..=60000), using 10000ms\n"},
      {0, true, &nothing, ms(8000), ignored + "0 (expected 500..=60000), using 8000ms\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto budget = dial_budget({c.timeout, c.local, false}, *c.peer);
    // Fetching the text also ends the capture, which must happen before the next round because
    // gtest allows one stderr capture at a time.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(budget, c.budget);
  }
}

}  // namespace
}  // namespace mirel::lattis_ffi
