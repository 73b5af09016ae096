// 0-RTT: unavailable on first contact, accepted on resumption with early streams marked at
// the peer, and rejected by a peer that takes no early data.
#include <asio/detached.hpp>

#include "mirel/p2p/quic/endpoint.hpp"
#include "test_support.hpp"

using namespace mirel::p2p;
using namespace mirel::p2p::qtest;
using namespace std::chrono_literals;

namespace {

// A first connection whose round trip guarantees the session ticket has arrived.
awaitable<void> first_contact(Pair& p) {
  auto connecting = co_await p.client->connect(addr_of(*p.server), "mirel-quic/1");
  CO_ASSERT(connecting);
  EXPECT_EQ((*connecting)->zero_rtt(), nullptr);  // no ticket yet
  auto est = co_await (*connecting)->handshake();
  CO_ASSERT(est);
  EXPECT_EQ(est->zero_rtt, Connecting::ZeroRtt::NotAttempted);
  auto s = co_await p.server->accept();
  CO_ASSERT(s);
  auto bi = co_await est->connection->open_bi();
  EXPECT_TRUE(co_await bi->send->write_all(Bytes(1, 1)));
  auto in = co_await (*s)->accept_bi();
  EXPECT_TRUE(co_await in->send->write_all(Bytes(1, 2)));
  Bytes one(1);
  EXPECT_TRUE(co_await bi->recv->read_exact(one));
  est->connection->close(0, {});
}

struct EarlyDial {
  std::unique_ptr<Connecting> connecting;
  std::shared_ptr<Connection> early;
  BiStream bi;
};

// Dials again with the ticket, opens a stream on the 0-RTT connection and writes to it
// while the server is held, so the bytes go out before the handshake can complete (on
// loopback it would otherwise complete before the stream is opened).
awaitable<std::optional<EarlyDial>> early_dial(Pair& p, Bytes data, bool fin) {
  p.sloop.stop();
  EarlyDial d;
  auto connecting = co_await p.client->connect(addr_of(*p.server), "mirel-quic/1");
  EXPECT_TRUE(connecting);
  if (!connecting) co_return std::nullopt;
  d.connecting = std::move(*connecting);
  d.early = d.connecting->zero_rtt();
  EXPECT_TRUE(d.early);
  if (!d.early) co_return std::nullopt;
  auto bi = co_await d.early->open_bi();
  EXPECT_TRUE(bi);
  if (!bi) co_return std::nullopt;
  d.bi = std::move(*bi);
  EXPECT_TRUE(co_await d.bi.send->write_all(std::move(data)));
  if (fin) {
    EXPECT_TRUE(d.bi.send->finish());
  }
  co_await sleep_for(100ms);
  p.sloop.resume();
  co_return d;
}

}  // namespace

TEST(QuicZeroRtt, AcceptedOnResumptionAndTheSessionStillKnowsBothKeys) {
  Pair p;
  p.loop.run(first_contact(p));
  p.loop.run([&]() -> awaitable<void> {
    auto d = co_await early_dial(p, pattern(3000), true);
    CO_ASSERT(d);
    auto& early = d->early;
    auto& connecting = d->connecting;
    auto est = co_await connecting->handshake();
    CO_ASSERT(est);
    EXPECT_EQ(est->zero_rtt, Connecting::ZeroRtt::Accepted);
    EXPECT_EQ(est->connection, early);
    EXPECT_EQ(est->connection->remote_node_id(), p.server->node_id());
    auto s = co_await p.server->accept();
    CO_ASSERT(s);
    EXPECT_EQ((*s)->remote_node_id(), p.client->node_id());
    auto in = co_await (*s)->accept_bi();
    CO_ASSERT(in);
    EXPECT_TRUE(in->early);  // the accepting side learns that the stream came as 0-RTT
    EXPECT_EQ(co_await read_all(*in->recv), pattern(3000));
  }());
}

TEST(QuicZeroRtt, RejectedEarlyStreamsFailAndReopenedOnesDeliverOnce) {
  auto scfg = endpoint_config(1, true);
  scfg.accept_zero_rtt = false;
  Pair p(scfg);
  p.loop.run(first_contact(p));
  p.loop.run([&]() -> awaitable<void> {
    auto d = co_await early_dial(p, pattern(3000, 1), false);
    CO_ASSERT(d);
    auto& bi = d->bi;
    auto est = co_await d->connecting->handshake();
    CO_ASSERT(est);
    EXPECT_EQ(est->zero_rtt, Connecting::ZeroRtt::Rejected);
    auto w = co_await bi.send->write_all(Bytes(1, 1));
    CO_ASSERT(!w);
    EXPECT_EQ(w.error().kind, WriteError::Kind::ZeroRttRejected);
    Bytes buf(1);
    auto r = co_await bi.recv->read_exact(buf);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().kind, ReadError::Kind::ZeroRttRejected);
    // Reopened after the verdict: the peer sees this stream only, its data once, in order.
    auto again = co_await est->connection->open_bi();
    CO_ASSERT(again);
    EXPECT_TRUE(co_await again->send->write_all(pattern(3000, 1)));
    EXPECT_TRUE(co_await again->send->write_all(pattern(100, 2)));
    EXPECT_TRUE(again->send->finish());
    auto s = co_await p.server->accept();
    CO_ASSERT(s);
    auto in = co_await (*s)->accept_bi();
    CO_ASSERT(in);
    EXPECT_FALSE(in->early);  // reopened after the rejection: ordinary data
    EXPECT_EQ(in->recv->id(), again->send->id());
    Bytes want = pattern(3000, 1);
    Bytes more = pattern(100, 2);
    want.insert(want.end(), more.begin(), more.end());
    EXPECT_EQ(co_await read_all(*in->recv), want);
  }());
}

// The early marking is below the facility interface: checked on our own endpoint type.
// Round 0 makes first contact. A dial with a ticket holds its first flight until the
// caller awaits the handshake: in round 1 the caller dawdles before it opens and writes
// (on loopback the handshake would long be complete if the flight had left), and its
// stream still arrives as early data; in round 2 it never awaits the handshake, and the
// flight leaves once early_flight_hold has passed, with the stream in it.
TEST(QuicZeroRtt, EarlyStreamsArriveMarkedEarlyHoweverSlowTheCaller) {
  using namespace mirel::p2p::quic;
  Loop server_loop(1), client_loop(1);
  auto cfg = [](uint8_t seed, bool server) {
    quic::EndpointConfig c;
    c.secret_key.assign(32, seed);
    c.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    c.accept_incoming = server;
    c.transport.early_flight_hold = 1s;
    return c;
  };
  auto server = quic::Endpoint::bind(cfg(1, true), server_loop.ex());
  auto client = quic::Endpoint::bind(cfg(2, false), client_loop.ex());
  ASSERT_TRUE(server && client);
  std::vector<asio::ip::udp::endpoint> at{server->local_address()};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto [c, st] = client_loop.run([&]() -> awaitable<std::pair<quic::Connection, quic::Stream>> {
      auto c = co_await client->async_connect(server->node_id(), at, kAlpn, use_awaitable);
      EXPECT_EQ(c.zero_rtt(), round == 0 ? quic::ZeroRtt::Unavailable : quic::ZeroRtt::Pending);
      if (round == 1) co_await sleep_for(50ms);
      auto st = co_await c.async_open_bi(use_awaitable);
      co_await st.async_write(Bytes(2, 0x68), use_awaitable);
      if (round == 1) co_await c.async_handshake(use_awaitable);
      co_return std::pair{c, st};
    }());
    auto in = server_loop.run([&]() -> awaitable<quic::Stream> {
      auto sc = co_await server->async_accept(use_awaitable);
      auto in = co_await sc.async_accept_bi(use_awaitable);
      Bytes got(2);
      co_await in.async_read_exact(got, use_awaitable);
      EXPECT_EQ(got, Bytes(2, 0x68));
      co_await in.async_write(Bytes(1, 1), use_awaitable);  // the round trip brings the ticket
      co_return in;
    }());
    EXPECT_EQ(in.is_early(), round > 0);
    client_loop.run([&]() -> awaitable<void> {
      co_await c.async_handshake(use_awaitable);
      EXPECT_EQ(c.zero_rtt(), round == 0 ? quic::ZeroRtt::Unavailable : quic::ZeroRtt::Accepted);
      Bytes one(1);
      co_await st.async_read_exact(one, use_awaitable);
      c.close(0, "");
    }());
  }
  client_loop.run(client->async_close(1s, use_awaitable));
  server_loop.run(server->async_close(1s, use_awaitable));
}
