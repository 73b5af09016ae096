// The real mirel-p2p-relay program against hand-driven clients on loopback: registrations
// that must be refused, clients that misbehave (each closed alone while two registered
// clients keep forwarding), unknown destinations, and a receiver that never reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mirel/support/encoding.hpp"
#include "raw_client.hpp"
#include "relay_process.hpp"

namespace mirel::p2p::relay::test {
namespace {

// Runs the relay program and speaks its protocol by hand, judging it by the frames it returns, the
// connections it closes and the lines it prints. A RawClient goes through upgrade, challenge and
// signed Register, in that order, before it may send packets; tests stop at a chosen step or send
// something wrong there. Log lines name a client by its local address or by its hex id, and tests
// wait for such a line before counting, because output arrives on another thread. Pair is the
// control: two well-behaved clients that must still reach each other after others misbehave.
std::string hex(const NodeId& id) { return support::hex_encode(id); }

std::vector<std::uint8_t> packet_of(std::size_t size, std::uint8_t fill) { return std::vector<std::uint8_t>(size, fill); }

// Two registered clients that forward to each other.
struct Pair {
  TestKey ka{0xa1}, kb{0xb2};
  std::unique_ptr<RawClient> a, b;
  // Becomes the fill byte of each round's packet, so a packet left over from an earlier round
  // fails the data comparison.
  int round = 0;

  // ASSERT macros cannot be used in a constructor, so the outcome goes into `ok` and the test
  // asserts on it.
  Pair(RelayProcess& relay) {
    a = std::make_unique<RawClient>(relay.port());
    b = std::make_unique<RawClient>(relay.port());
    ok = a->register_as(ka, relay.url()) && b->register_as(kb, relay.url());
  }
  bool ok = false;

  // One packet each way, each arriving with the sender's id.
  void forward() {
    // The first call sends 100 bytes of value 1, the next 100 bytes of value 2, and so on.
    auto p = packet_of(100, static_cast<std::uint8_t>(++round));
    ASSERT_TRUE(a->write(encode_send(kb.id, p)));
    auto at_b = b->read_frame_of(FrameType::Recv);
    ASSERT_TRUE(at_b);
    EXPECT_EQ(at_b->node, ka.id);
    EXPECT_EQ(at_b->data, p);
    ASSERT_TRUE(b->write(encode_send(ka.id, p)));
    auto at_a = a->read_frame_of(FrameType::Recv);
    ASSERT_TRUE(at_a);
    EXPECT_EQ(at_a->node, kb.id);
  }
};

TEST(RelayServer, RefusesRegistrationsNotProvingTheKeyForThisRelayAndChallenge) {
  RelayProcess relay;
  ASSERT_NE(relay.port(), 0);
  TestKey key(0x11), other(0x22);
  // A challenge the relay gave an earlier link.
  Challenge earlier{};
  {
    RawClient first(relay.port());
    auto c = first.open();
    ASSERT_TRUE(c);
    // Only the challenge outlives this block; the connection that received it is closed at the
    // end.
    earlier = *c;
  }
  struct Case {
    const char* name;
    // Receives the challenge of the current connection, which the last case ignores in favour of
    // the earlier one.
    std::function<Signature(const Challenge&)> sign;
  };
  const Case cases[] = {
      {"bad signature",
       [&](const Challenge& c) {
         auto s = sign_registration(key.secret, relay.url(), c);
         // Flips a single bit, leaving a signature of the right size that does not verify.
         s[5] ^= 0x40;
         return s;
       }},
      {"another id's key", [&](const Challenge& c) { return sign_registration(other.secret, relay.url(), c); }},
      {"signed for another relay URL",
       [&](const Challenge& c) { return sign_registration(key.secret, "http://127.0.0.1:1/", c); }},
      {"signed for an earlier challenge",
       [&](const Challenge&) { return sign_registration(key.secret, relay.url(), earlier); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(relay.port());
    auto challenge = client.open();
    ASSERT_TRUE(challenge);
    // The frame claims key.id in all cases; only the signature differs.
    ASSERT_TRUE(client.write(encode_register(key.id, c.sign(*challenge))));
    EXPECT_TRUE(client.closed_by_relay());
    // name() asks the socket for its local port, so the client must still be open here.
    EXPECT_TRUE(relay.wait_line("refused " + client.name()));
  }
  EXPECT_EQ(relay.count("registered "), 0);
  // Nothing registered under the id: a Send to it finds nobody.
  RawClient probe(relay.port());
  // `other` can register with its own key, which shows that the refusals above were not about the
  // relay refusing everyone.
  ASSERT_TRUE(probe.register_as(other, relay.url()));
  ASSERT_TRUE(probe.write(encode_send(key.id, packet_of(10, 1))));
  auto gone = probe.read_frame_of(FrameType::PeerGone);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->node, key.id);
}

TEST(RelayServer, RegistrationsMustBeSignedForOneOfTheGivenUrls) {
  // The second URL is given in mixed case, while the client below signs its lower-case form.
  RelayProcess relay({"--url", "https://relay.example/", "--url", "HTTPS://Relay.Example:8443/r"});
  ASSERT_NE(relay.port(), 0);
  const std::pair<std::string, bool> cases[] = {
      {"https://relay.example/", true},
      {"https://relay.example:8443/r", true},  // the canonical form of the second URL
      {relay.url(), false},                    // its listening address is not one of its URLs now
      {"https://relay.example/other", false},
  };
  std::uint8_t fill = 0x80;
  for (const auto& [url, ok] : cases) {
    SCOPED_TRACE(url);
    // A new id for each case, starting at 0x81, so the count for one id is not affected by another
    // case.
    TestKey key(++fill);
    RawClient c(relay.port());
    // For a refused URL the relay closes the connection, so no Registered frame arrives and
    // register_as returns false.
    EXPECT_EQ(c.register_as(key, url), ok);
    EXPECT_TRUE(relay.wait_line(ok ? "registered " + hex(key.id) : "refused " + c.name()));
    EXPECT_EQ(relay.count("registered " + hex(key.id)), ok ? 1 : 0);
  }
}

TEST(RelayServer, AMisbehavingClientIsClosedAloneWhileOthersKeepForwarding) {
  // One second instead of the default, so the silent client is dropped well within the 20 s that
  // closed_by_relay waits.
  RelayProcess relay({"--register-timeout-ms", "1000"});
  ASSERT_NE(relay.port(), 0);
  Pair pair(relay);
  ASSERT_TRUE(pair.ok);

  // Builds only a frame header, the length lowest byte first: header(7, 3) is 07 03 00 00 00. No
  // payload follows, so the relay has to judge by the header alone.
  auto header = [](std::uint8_t type, std::uint32_t length) {
    return std::vector<std::uint8_t>{type, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                     static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
  };
  // How far a client gets by the rules before it misbehaves.
  enum class Start { Connected, Upgraded, Registered };
  struct Case {
    const char* name;
    Start start;
    std::function<void(RawClient&)> act;
    bool relay_closes;  // false: the client ends the stream itself
  };
  // Shared by all the Registered cases. Each one waits for its "closed" line before the next
  // begins, so no registration replaces another.
  TestKey third(0xc3);
  const Case cases[] = {
      {"Send before registration", Start::Upgraded,
       [&](RawClient& c) { c.write(encode_send(pair.kb.id, packet_of(10, 1))); }, true},
      {"frame over the cap", Start::Registered, [&](RawClient& c) { c.write(header(4, kMaxPayload + 1)); }, true},
      {"unknown frame type", Start::Registered, [&](RawClient& c) { c.write(header(0x42, 0)); }, true},
      {"wrong size for its type", Start::Registered, [&](RawClient& c) { c.write(header(7, 3)); }, true},
      {"a frame only the relay sends", Start::Registered,
       [&](RawClient& c) { c.write(encode_recv(pair.kb.id, packet_of(4, 1))); }, true},
      {"truncated frame, then the end", Start::Registered,
       [&](RawClient& c) {
         auto f = encode_send(pair.kb.id, packet_of(500, 1));
         // The frame announces a 500-byte packet, but only its first 200 bytes are sent before the
         // client goes away.
         c.write(std::span(f).first(200));
       },
       false},
      {"no upgrade", Start::Connected, [&](RawClient& c) { c.write("POST /x HTTP/1.1\r\nHost: a\r\n\r\n"); }, true},
      {"silent past the registration limit", Start::Upgraded, [&](RawClient&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name;
    {
      RawClient bad(relay.port());
      // Taken while the socket is open, because the "closed" line is awaited after the client is
      // gone.
      name = bad.name();
      if (c.start == Start::Upgraded) {
        ASSERT_TRUE(bad.open());
      }
      if (c.start == Start::Registered) {
        ASSERT_TRUE(bad.register_as(third, relay.url()));
      }
      c.act(bad);
      if (c.relay_closes) {
        EXPECT_TRUE(bad.closed_by_relay());
      }
    }
    // Outside the block, so a client that ends the stream itself has closed its socket by now.
    EXPECT_TRUE(relay.wait_line("closed " + name));
    pair.forward();
  }
  EXPECT_TRUE(relay.wait_line("refused 127.0.0.1"));  // the bad upgrade
  // Eight cases give eight lines. A ninth would mean that one of the pair had been closed as well.
  EXPECT_EQ(relay.count("closed 127.0.0.1"), static_cast<int>(std::size(cases)));
}

TEST(RelayServer, SendToAnAbsentIdAnswersPeerGoneAndPingIsAnswered) {
  RelayProcess relay;
  TestKey key(0x31), absent(0x32);
  RawClient c(relay.port());
  ASSERT_TRUE(c.register_as(key, relay.url()));
  ASSERT_TRUE(c.write(encode_send(absent.id, packet_of(10, 1))));
  // read_frame skips nothing, so PeerGone has to be the very next frame after Registered.
  auto gone = c.read_frame();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->type, FrameType::PeerGone);
  EXPECT_EQ(gone->node, absent.id);
  ASSERT_TRUE(c.write(encode_ping({1, 2, 3, 4, 5, 6, 7, 8})));
  auto pong = c.read_frame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->type, FrameType::Pong);
  // The Pong must carry back the same eight bytes as the Ping.
  EXPECT_EQ(pong->data, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(RelayServer, ANewRegistrationOfAnIdReplacesTheOld) {
  RelayProcess relay;
  TestKey key(0x41), sender(0x42);
  RawClient old_link(relay.port()), new_link(relay.port()), s(relay.port());
  ASSERT_TRUE(old_link.register_as(key, relay.url()));
  // Registers the same id while the old link is still open; the relay must then close the old one,
  // not refuse the new one.
  ASSERT_TRUE(new_link.register_as(key, relay.url()));
  EXPECT_TRUE(old_link.closed_by_relay());
  ASSERT_TRUE(s.register_as(sender, relay.url()));
  ASSERT_TRUE(s.write(encode_send(key.id, packet_of(10, 7))));
  // The packet reaches the link that registered last.
  auto f = new_link.read_frame_of(FrameType::Recv);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->node, sender.id);
  EXPECT_TRUE(relay.wait_count("registered " + hex(key.id), 2));
}

TEST(RelayServer, TheConnectionCapClosesNewcomersOnly) {
  RelayProcess relay({"--max-connections", "2"});
  TestKey a(0x51), b(0x52);
  RawClient ca(relay.port()), cb(relay.port());
  ASSERT_TRUE(ca.register_as(a, relay.url()));
  ASSERT_TRUE(cb.register_as(b, relay.url()));
  // Connects only after both others have registered, so the two places are known to be taken. It
  // sends nothing: the cap applies before any upgrade.
  RawClient extra(relay.port());
  EXPECT_TRUE(extra.closed_by_relay());
  EXPECT_TRUE(relay.wait_line("refused " + extra.name() + ": connection cap"));
  ASSERT_TRUE(ca.write(encode_send(b.id, packet_of(10, 1))));
  EXPECT_TRUE(cb.read_frame_of(FrameType::Recv));
}

TEST(RelayServer, AReceiverThatNeverReadsCostsBoundedMemoryAndSlowsNobody) {
  // Under AddressSanitizer freed memory waits in a quarantine (256 MiB by default), which
  // would read as growth; elsewhere the option is ignored.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Keeps options that are already set and adds ours after a colon.
  std::string options = asan && *asan ? std::string(asan) + ":quarantine_size_mb=1" : "quarantine_size_mb=1";
  ::setenv("ASAN_OPTIONS", options.c_str(), 1);
  // Started after setenv, because the child gets the environment as it is at the moment of the
  // spawn.
  RelayProcess relay;
  TestKey ks(0x61), kr(0x62);
  Pair pair(relay);
  ASSERT_TRUE(pair.ok);
  RawClient stuck(relay.port());
  // Must come before registration, while the relay has not yet written anything. After
  // registering, this client never reads again.
  stuck.small_receive_buffer();
  ASSERT_TRUE(stuck.register_as(kr, relay.url()));
  RawClient sender(relay.port());
  ASSERT_TRUE(sender.register_as(ks, relay.url()));

  auto frame = encode_send(kr.id, packet_of(kMaxPacket, 0x77));
  // The relay handles a client's frames in order: a Pong shows every earlier Send done.
  auto flood = [&](int frames) {
    // A failed ASSERT here leaves only the lambda, not the test.
    for (int i = 0; i < frames; ++i) ASSERT_TRUE(sender.write(frame));
    ASSERT_TRUE(sender.write(encode_ping({9, 9, 9, 9, 9, 9, 9, 9})));
    ASSERT_TRUE(sender.read_frame_of(FrameType::Pong, 60s));
  };
  // Fill the stuck client's queue and socket buffers first, then measure.
  flood(200);
  // Measured after the first flood, so the memory that a full queue rightly takes is already in
  // the baseline.
  long before = relay.rss_kib();
  ASSERT_GT(before, 0);
  // 128 MiB more for the stuck client: all of it dropped, none kept.
  flood(2048);
  long after = relay.rss_kib();
  // The limit is 16 MiB of growth against some 128 MiB sent, so a relay that kept the packets
  // would go far over it.
  EXPECT_LT(after - before, 16 * 1024) << "relay grew from " << before << " KiB to " << after << " KiB";
  pair.forward();
  // The stuck client is not closed either: the relay drops its packets and leaves the connection
  // open.
  EXPECT_EQ(relay.count("closed "), 0);
}

TEST(RelayServer, StopsOnSigtermAndRestartsOnTheSamePort) {
  std::uint16_t port = 0;
  {
    RelayProcess relay;
    port = relay.port();
    TestKey k(0x71);
    RawClient c(port);
    ASSERT_TRUE(c.register_as(k, relay.url()));
    // Status 0 means the program ended by itself with a client still connected; death by the
    // signal would give 128 + 15 = 143.
    EXPECT_EQ(relay.stop(), 0);
  }
  // A client of the old process may still hold its side of a connection in TIME_WAIT.
  RelayProcess again({"--listen", "127.0.0.1:" + std::to_string(port)});
  // A relay that could not listen on the port would never print "ready", and port() would be 0.
  ASSERT_EQ(again.port(), port);
  TestKey k(0x72);
  RawClient c(port);
  EXPECT_TRUE(c.register_as(k, again.url()));
}

}  // namespace
}  // namespace mirel::p2p::relay::test
