// Addressing and liveness: IPv6 and dual-stack sockets, dialling through a lookup
// service, and keep-alives that hold an idle connection open.
#include <atomic>
#include <thread>
#include "test_support.hpp"

using namespace mirel::p2p;
using namespace mirel::p2p::qtest;
using namespace std::chrono_literals;

namespace {

awaitable<bool> echo_once(std::shared_ptr<Connection> c, std::shared_ptr<Connection> s) {
  auto bi = co_await c->open_bi();
  if (!bi) co_return false;
  if (!co_await bi->send->write_all(pattern(1000))) co_return false;
  auto in = co_await s->accept_bi();
  if (!in) co_return false;
  Bytes got(1000);
  if (!co_await in->recv->read_exact(got)) co_return false;
  co_return got == pattern(1000);
}

}  // namespace

TEST(QuicPaths, IPv6LoopbackAndADualStackClientReachingIPv4) {
  Loop probe(1);
  auto v6 = probe.run(quic::make_facility()->bind(probe.ex(), endpoint_config(1, true, "::1")));
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here: " << v6.error().display_chain();
  probe.run((*v6)->close());
  for (const char* server_host : {"::1", "127.0.0.1"}) {
    SCOPED_TRACE(server_host);
    auto ccfg = endpoint_config(2, false);
    ccfg.bind_addrs.clear();  // the default: one dual-stack socket
    Pair p(endpoint_config(1, true, server_host), ccfg);
    auto [c, s] = p.connect();
    ASSERT_TRUE(c && s);
    EXPECT_TRUE(p.loop.run(echo_once(c, s)));
    auto path = c->selected_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(std::get<asio::ip::udp::endpoint>(*path).address(), asio::ip::make_address(server_host));
  }
}

TEST(QuicPaths, ADialWithoutAddressesAsksTheLookupServices) {
  Pair p;
  auto lookup = std::make_shared<FixedLookup>(p.server->node_id(), addr_of(*p.server).addrs);
  ASSERT_TRUE(p.client->add_lookup(lookup));
  auto ok = p.loop.run([&]() -> awaitable<bool> {
    auto connecting = co_await p.client->connect(EndpointAddr{p.server->node_id(), {}}, "mirel-quic/1");
    if (!connecting) co_return false;
    auto est = co_await (*connecting)->handshake();
    co_return est.has_value();
  }());
  EXPECT_TRUE(ok);
  EXPECT_EQ(lookup->calls.load(), 1);
  // Nobody knows an address for this one.
  auto none = p.loop.run(p.client->connect(EndpointAddr{secret(7).public_key(), {}}, "mirel-quic/1"));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("no address"), std::string::npos);
}

TEST(QuicPaths, KeepAlivesHoldAnIdleConnectionOpenPastTheIdleTimeout) {
  auto scfg = endpoint_config(1, true);
  auto ccfg = endpoint_config(2, false);
  for (auto* c : {&scfg, &ccfg}) {
    c->transport.max_idle_timeout = 1s;
    c->transport.keep_alive_interval = 300ms;
  }
  Pair p(scfg, ccfg);
  auto [c, s] = p.connect();
  // Three idle time-outs without application traffic.
  p.loop.run(sleep_for(3s));
  EXPECT_FALSE(c->close_reason());
  EXPECT_FALSE(s->close_reason());
  EXPECT_TRUE(p.loop.run(echo_once(c, s)));
}

TEST(QuicDatagrams, AFullSendQueueDropsTheOldestAndKeepsAccepting) {
  auto ccfg = endpoint_config(2, false);
  ccfg.transport.datagram_send_queue = 16;
  Pair p(endpoint_config(1, true), ccfg);
  auto [c, s] = p.connect();
  EXPECT_EQ(c->datagram_send_buffer_space(), 16u * *c->max_datagram_size());
  // Far more than the queue holds, in one go from this thread: none is refused.
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(c->send_datagram(Bytes(1000, uint8_t(i))));
  EXPECT_LE(c->datagram_send_buffer_space(), 16u * *c->max_datagram_size());
  // Whatever arrives, arrives whole. Datagrams may be lost on a loaded machine, so the
  // newest one is sent again until it is seen: the queue still accepts after the burst.
  std::atomic<bool> seen{false};
  std::thread resend([&, c = c] {
    while (!seen.load()) {
      (void)c->send_datagram(Bytes(1000, uint8_t(4999 % 256)));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto last = p.loop.run([&, s = s]() -> awaitable<bool> {
    for (;;) {
      auto d = co_await s->read_datagram();
      if (!d || d->size() != 1000) co_return false;
      if ((*d)[0] == uint8_t(4999)) co_return true;
    }
  }());
  seen.store(true);
  resend.join();
  EXPECT_TRUE(last);
}

// An impostor (another key) among a dial's candidates fails the key check; that candidate
// is dropped and the dial goes on over the genuine one. With only the impostor the dial
// fails with the key check's reason (after waiting for another candidate that never comes).
TEST(QuicPaths, AnImpostorCandidateIsDroppedAndTheGenuineOneConnects) {
  Loop iloop{1};
  Pair p;
  auto impostor = p.bind(endpoint_config(3, true), iloop);
  p.loop.run([&]() -> awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      EndpointAddr both = addr_of(*p.server);
      for (auto& t : impostor->addrs()) both.addrs.insert(t);
      auto connecting = co_await p.client->connect(both, "mirel-quic/1");
      CO_ASSERT(connecting);
      auto est = co_await (*connecting)->handshake();
      CO_ASSERT(est);
      EXPECT_EQ(est->connection->remote_node_id(), p.server->node_id());
      est->connection->close(0, {});
    }
    EndpointAddr only{p.server->node_id(), {}};
    for (auto& t : impostor->addrs()) only.addrs.insert(t);
    auto connecting = co_await p.client->connect(only, "mirel-quic/1");
    CO_ASSERT(connecting);
    auto est = co_await (*connecting)->handshake();
    CO_ASSERT(!est);
    EXPECT_NE(est.error().display().find("is not the dialled node id"), std::string::npos) << est.error().display();
  }());
  iloop.run(impostor->close());
}
