// The core over our QUIC facility on loopback, with an accepting peer in this process:
// what the in-memory network cannot show (real handshakes, 0-RTT tickets, key checks,
// stateless resets, silent addresses).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <asio/ip/udp.hpp>

#include "core_harness.hpp"
#include "mirel/lattis_ffi/endpoint_shared.hpp"
#include "mirel/lattis_ffi/timings.hpp"
#include "mirel/p2p/quic/facility.hpp"

namespace mirel::lattis_ffi {
namespace {

using namespace testing;

// A failed bind is recorded with EXPECT rather than ASSERT, because ASSERT only compiles in
// functions that return void. The caller then gets null.
std::shared_ptr<LattisEndpoint> bind_quic() {
  LattisEndpointConfig config{client_key(), {LattisRelayMode::Kind::Disabled, {}}};
  auto bound = block_on(LattisEndpoint::bind(config));
  EXPECT_TRUE(bound) << bound.error().display();
  return bound ? *bound : nullptr;
}

// Members are initialised in the order of their declaration, so the facility exists before the
// constructor hands it to the peer. They are destroyed in reverse, so the fixture lets go of its
// endpoint before the peer goes away.
struct Loopback {
  std::shared_ptr<p2p::Facility> facility = p2p::quic::make_facility();
  std::unique_ptr<Peer> peer;
  std::shared_ptr<LattisEndpoint> ep = bind_quic();
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();

  explicit Loopback(bool echo = true, bool accept_zero_rtt = true)
      : peer(std::make_unique<Peer>(facility, echo, std::nullopt, 9, accept_zero_rtt)) {}
  std::string label() const { return peer->endpoint()->node_id().short_label(); }
};

TEST(Loopback, ConnectFramesAndDatagramsBothWays) {
  StderrCapture err;
  Loopback l;
  ASSERT_TRUE(l.ep);
  auto c = connect_core(l.ep, l.peer->addr(), l.rec);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_TRUE(err.has(fmt::format("[lattis-ffi] connected to {} (selected path lan=true)\n", l.label())));
  ASSERT_TRUE(err.wait_for("[lattis-ffi] All channels open\n"));
  EXPECT_EQ((*c)->zero_rtt(), ZeroRttOutcome::Unavailable);
  EXPECT_TRUE((*c)->is_lan());
  EXPECT_TRUE((*c)->is_direct());

  // Counts the echoes expected so far. Waiting for one before the next send keeps a single frame
  // in flight, so the recorder's last message is the answer to this payload.
  std::size_t n = 0;
  Bytes full(kMaxFrame);
  // The low byte runs 7, 38, 69 and so on and wraps at 256: index 8 holds 255, index 9 holds 30.
  // As 31 is odd, all 256 values appear before the pattern repeats, so a small shift inside the
  // frame shows in the comparison.
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint8_t>(i * 31 + 7);
  for (auto ch : kAllChannels) {
    for (const Bytes& payload : {Bytes{}, text_bytes(channel_name(ch)), full}) {
      if (payload.size() == kMaxFrame && ch != LattisChannel::Streams) continue;  // one full frame is enough
      ASSERT_TRUE(send_on(*c, ch, payload));
      ASSERT_TRUE(l.rec->wait_messages(++n));
      auto got = l.rec->messages().back();
      EXPECT_EQ(got.first, ch);
      EXPECT_TRUE(got.second == payload) << channel_name(ch) << " " << payload.size();
    }
  }
  // One byte above the limit is refused on the sending side, and the error carries both the size
  // and the limit.
  EXPECT_EQ(send_on(*c, LattisChannel::Rpc, Bytes(kMaxFrame + 1)).error(),
            LattisError::message_too_large(kMaxFrame + 1, kMaxFrame));
  EXPECT_EQ(l.peer->streams().size(), 6u);

  ASSERT_TRUE((*c)->max_datagram_size());
  // Datagrams may be lost, so the send is repeated until one arrives and its own result is
  // ignored. Several copies can get through, which is why only the first is compared.
  ASSERT_TRUE(wait_until([&] {
    (void)(*c)->send_datagram(text_bytes("ping"));
    return !l.peer->datagrams().empty();
  }));
  EXPECT_EQ(l.peer->datagrams()[0], text_bytes("ping"));
  auto max = *(*c)->max_datagram_size();
  EXPECT_EQ((*c)->send_datagram(Bytes(max + 1)).error(), LattisError::datagram_too_large(max + 1, max));
  auto peer_side = l.peer->connection();
  ASSERT_TRUE(wait_until([&] {
    (void)peer_side->send_datagram(text_bytes("pong"));
    return !l.rec->datagrams().empty();
  }));
  EXPECT_EQ(l.rec->datagrams()[0], text_bytes("pong"));
}

TEST(Loopback, PeerCloseAndShutdownAsThePeerSeesThem) {
  StderrCapture err;
  Loopback l;
  auto a = connect_core(l.ep, l.peer->addr(), l.rec);
  ASSERT_TRUE(a) << a.error().display();
  Bytes bye = text_bytes("bye");
  // The code and the reason text must come out the same in three places: the close callback, the
  // handle's close_reason and the log line.
  l.peer->connection()->close(7, bye);
  ASSERT_TRUE(wait_until([&] { return l.rec->closes().size() == 1; }));
  EXPECT_EQ(l.rec->closes()[0], LattisCloseReason::peer_closed(7, "bye"));
  EXPECT_EQ((*a)->close_reason(), LattisCloseReason::peer_closed(7, "bye"));
  EXPECT_TRUE(err.has(
      fmt::format("[lattis-ffi] connection to {} ended: PeerClosed {{ code: 7, reason: \"bye\" }}\n", l.label())));

  // A second recorder starts with no closes, so the count of 1 further down can only come from the
  // second connection.
  auto rec2 = std::make_shared<Recorder>();
  auto b = connect_core(l.ep, l.peer->addr(), rec2);
  ASSERT_TRUE(b) << b.error().display();
  // Index 1 is the second connection the peer accepted; the first one is already closed.
  auto peer_side = l.peer->connection(1);
  block_on(l.ep->wait_shutdown());
  // Shutdown looks different from the two ends: the peer gets an application close with code 0 and
  // a text, while the local callback gets the endpoint_closed reason. A later dial fails with the
  // error of the same name.
  EXPECT_EQ(block_on(peer_side->closed()), p2p::ConnectionError::application_closed(0, text_bytes("endpoint closed")));
  ASSERT_TRUE(wait_until([&] { return rec2->closes().size() == 1; }));
  EXPECT_EQ(rec2->closes()[0], LattisCloseReason::endpoint_closed());
  EXPECT_EQ(connect_core(l.ep, l.peer->addr(), rec2).error(), LattisError::endpoint_closed());
}

TEST(Loopback, DroppingTheHandleClosesWithClientDropped) {
  Loopback l;
  auto c = connect_core(l.ep, l.peer->addr(), l.rec);
  ASSERT_TRUE(c) << c.error().display();
  auto peer_side = l.peer->connection();
  // The arrow reaches the handle held inside the result, so this empties the handle itself and
  // does not call a method of the connection.
  c->reset();
  EXPECT_EQ(block_on(peer_side->closed()), p2p::ConnectionError::application_closed(0, text_bytes("client dropped")));
  // Letting go of the handle is the owner's own act and is not reported back. The check comes
  // after the peer has seen the close.
  EXPECT_TRUE(l.rec->closes().empty());
}

TEST(Loopback, ZeroRttEarlyOpenAccepted) {
  StderrCapture err;
  Loopback l;
  LattisConnectOptions early;
  early.zero_rtt_early_open = true;
  auto first = connect_core(l.ep, l.peer->addr(), l.rec, early);
  ASSERT_TRUE(first) << first.error().display();
  // Early open was asked for, but a first contact has no ticket to resume from, so the dial falls
  // back to a full handshake.
  EXPECT_EQ((*first)->zero_rtt(), ZeroRttOutcome::Unavailable);
  // A round trip, so the peer's session ticket has arrived.
  ASSERT_TRUE(send_on(*first, LattisChannel::Control, text_bytes("ticket")));
  ASSERT_TRUE(l.rec->wait_messages(1));
  (*first)->disconnect();
  // Must use the same endpoint and peer as the first dial, since the ticket from that connection
  // is what makes 0-RTT possible here.
  auto second = connect_core(l.ep, l.peer->addr(), l.rec, early);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ((*second)->zero_rtt(), ZeroRttOutcome::Accepted);
  EXPECT_TRUE((*second)->early_open());
  // Matches only the start of the line; the text after the comma is left open.
  EXPECT_TRUE(err.has("[lattis-ffi] 0-RTT accepted (6 early channels, "));
  EXPECT_TRUE(err.has("[lattis-ffi] installed 6 0-RTT early channels\n"));
  ASSERT_TRUE(send_on(*second, LattisChannel::InputReliable, text_bytes("early channel")));
  // Both connections share one recorder, so the count goes on from the message of the first.
  ASSERT_TRUE(l.rec->wait_messages(2));
  EXPECT_EQ(l.rec->messages().back().second, text_bytes("early channel"));

}

TEST(Loopback, WrongNodeIdFailsTheHandshake) {
  StderrCapture err;
  Loopback l;
  auto addr = l.peer->addr();
  // The socket address still leads to the running peer, but the id belongs to another key. The
  // peer does answer, and the dial fails because the key it proves is not the one asked for.
  addr.node_id = *lattis_node_id_for_secret_key(Bytes(32, 42));
  auto c = connect_core(l.ep, addr, l.rec);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().display().starts_with("connect failed: handshake: ")) << c.error().display();
  // The log names the peer that was asked for, so the label comes from the altered id and not from
  // l.label().
  auto label = addr.node_id.substr(0, 8);
  EXPECT_TRUE(err.has(fmt::format("[lattis-ffi] connect to {} failed: connect failed: handshake: ", label)));
}

TEST(Loopback, StatelessResetEndsTheConnection) {
  StderrCapture err;
  Loopback l;
  auto c = connect_core(l.ep, l.peer->addr(), l.rec);
  ASSERT_TRUE(c) << c.error().display();
  auto peer_side = l.peer->connection();
  // The peer drops its state without telling the core, which still believes the connection is
  // open.
  p2p::quic::forget_connection_for_test(*l.peer->endpoint(), *peer_side);
  // The next packet from the core draws the reset.
  ASSERT_TRUE(wait_until([&] {
    (void)(*c)->send_datagram(text_bytes("anyone?"));
    return !l.rec->closes().empty();
  }));
  EXPECT_EQ(l.rec->closes()[0], LattisCloseReason::reset());
  EXPECT_TRUE(err.has(fmt::format("[lattis-ffi] connection to {} ended: Reset\n", l.label())));
}

// A UDP socket that reads and never answers: the dial waits in its handshake.
struct SilentPeer {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which addr() reads back. The io_context is declared
  // first because the socket is built on it; it is never run, as only direct calls are made on the
  // socket.
  asio::ip::udp::socket socket{io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  LattisPeerAddr addr() const {
    auto ep = socket.local_endpoint();
    return {*lattis_node_id_for_secret_key(Bytes(32, 5)), {fmt::format("127.0.0.1:{}", ep.port())}, {}};
  }
  // Asks for the bytes waiting in the socket without reading them, so once a packet has come in
  // the answer stays true.
  bool heard_from() { return socket.available() > 0; }
};

TEST(Loopback, CancelAndBudgetAgainstASilentPeer) {
  StderrCapture err;
  Loopback l;
  SilentPeer silent;
  auto token = LattisCancelToken::create();
  // The dial blocks, so it runs on its own thread. Cancelling only after the silent socket has
  // heard a packet makes the token hit a dial that is already under way.
  auto pending = std::async(std::launch::async,
                            [&] { return connect_core(l.ep, silent.addr(), l.rec, {}, std::nullopt, token); });
  ASSERT_TRUE(wait_until([&] { return silent.heard_from(); }));
  token->cancel();
  auto cancelled = pending.get();
  EXPECT_EQ(cancelled.error(), LattisError::cancelled());
  // A cancelled dial is not logged as a failed one, and it leaves no entry among the connections.
  EXPECT_FALSE(err.has("connect to"));
  {
    // The block ends the lock before the next dial starts.
    std::lock_guard lock(l.ep->shared()->state_mutex);
    EXPECT_TRUE(l.ep->shared()->state.conns.empty());
  }

  LattisConnectOptions options;
  options.timeout_ms = 500;
  auto timed_out = connect_core(l.ep, silent.addr(), l.rec, options);
  EXPECT_EQ(timed_out.error(), LattisError::timeout("connect"));
  EXPECT_TRUE(err.has("[lattis-ffi] dial timed out after 500ms (connect + handshake)\n"));
  EXPECT_TRUE(err.has(fmt::format("[lattis-ffi] connect to {} failed: connect timed out\n", silent.addr().node_id.substr(0, 8))));
  auto key = *p2p::PublicKey::parse(silent.addr().node_id);
  // A timeout marks the peer's hint as failed, unlike a dial that never had an entry; a failed
  // mark makes later lookups offer more relays.
  EXPECT_TRUE(l.ep->shared()->hints->entry(key)->failed);
  EXPECT_TRUE(l.rec->closes().empty());
}

}  // namespace
}  // namespace mirel::lattis_ffi
