// An endpoint's links to relays, with the mirel-p2p-relay program: an https relay reached
// through dials (a certificate from a test CA for the right name, for a wrong name, or from
// a CA nobody trusts), and the link to a relay other than the home one, which lasts while
// a connection has a path through it and closes once none has had one for a while.
#include <asio/experimental/awaitable_operators.hpp>

#include "../../relay/tests/tls_relays.hpp"
#include "relay_fixtures.hpp"

using namespace mirel::p2p;
using namespace mirel::p2p::qtest;
using namespace std::chrono_literals;
using relay::test::TestCa;

namespace {

TEST(QuicRelayLinks, ALinkToAnotherRelayLastsWhileAConnectionUsesItAndClosesOnceIdle) {
  RelayedPeer rp;
  ASSERT_TRUE(rp.ok());
  auto& [other, peer, r] = rp;
  RelayProcess home;
  ASSERT_NE(home.port(), 0);
  quic::FacilityOptions opts;
  opts.relay_idle = 300ms;
  Dialler d(RelayMode::custom({url_of(home)}), opts);
  const auto id = d.ep->node_id().to_string();
  const auto closed = id + ": ";  // the relay's line for a registered client that went away
  ASSERT_TRUE(home.wait_line("registered " + id));
  auto conn = d.dial(EndpointAddr{r->node, {TransportAddr(url_of(other))}});
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(other.wait_line("registered " + id));
  // Many idle periods pass while the connection's path runs through the relay: the link
  // stays and carries the frames.
  Echo e(d.loop, **conn);
  ASSERT_TRUE(e.bi);
  auto until = std::chrono::steady_clock::now() + 10 * opts.relay_idle;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(e.frames(5));
    (void)peer.wait_line("~", 0ms);  // reads the peer's frame lines, so that its output never blocks it
  }
  EXPECT_EQ(other.count(closed), 0);
  EXPECT_EQ(other.count("registered " + id), 1);
  // The connection ends: the link says goodbye once nothing has used it for the idle time;
  // the home relay's link stays.
  (*conn)->close(0, {});
  conn->reset();
  EXPECT_TRUE(other.wait_line(closed + "goodbye"));
  EXPECT_EQ(home.count(closed), 0);
  // A new dial naming the relay opens a link there again.
  auto again = d.dial(EndpointAddr{r->node, {TransportAddr(url_of(other))}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(other.wait_count("registered " + id, 2));
  EXPECT_EQ(d.ep->peer_relays(r->node).value(), std::vector<RelayUrl>{url_of(other)});
}

// Dials `to` and waits for the handshake for at most 5 s: nothing when it completed, else
// what stopped it.
awaitable<std::optional<std::string>> dial_for_a_while(std::shared_ptr<Endpoint> from, EndpointAddr to) {
  using namespace asio::experimental::awaitable_operators;
  auto connecting = co_await from->connect(std::move(to), "mirel-quic/1");
  if (!connecting) co_return connecting.error().display_chain();
  auto raced = co_await ((*connecting)->handshake() || sleep_for(5s));
  if (raced.index() == 1) co_return std::string("no handshake within 5 s");
  auto& est = std::get<0>(raced);
  if (est) co_return std::nullopt;
  co_return est.error().display();
}

// Dials `server` at `to`; both sides of the connection, or nulls.
awaitable<std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>>> dial_and_accept(
    std::shared_ptr<Endpoint> client, std::shared_ptr<Endpoint> server, EndpointAddr to) {
  std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> out;
  auto connecting = co_await client->connect(std::move(to), "mirel-quic/1");
  if (!connecting) co_return out;
  auto est = co_await (*connecting)->handshake();
  auto acc = co_await server->accept();
  if (est && acc) out = {est->connection, *acc};
  co_return out;
}

class QuicTlsRelay : public relay::test::TrustedCaTest {};

// Two endpoints of the facility whose home relay is the https relay: one accepts, the
// other dials it by the relay's URL alone.
TEST_F(QuicTlsRelay, ADialThroughAnHttpsRelayWorksOnlyWithTheRightNameFromATrustedCa) {
  TestCa stranger("another CA");
  for (const auto& c : https_cases(stranger)) {
    SCOPED_TRACE(c.name);
    auto relay = relays_.start(c.issued);
    ASSERT_NE(relay->port(), 0);
    auto url = *RelayUrl::parse("https://localhost:" + std::to_string(relay->port()) + "/");
    auto scfg = endpoint_config(1, true);
    scfg.relay_mode = RelayMode::custom({url});
    auto ccfg = endpoint_config(2, false);
    ccfg.relay_mode = RelayMode::custom({url});
    Pair p(scfg, ccfg);
    const auto server_id = p.server->node_id().to_string(), client_id = p.client->node_id().to_string();
    const EndpointAddr by_relay{p.server->node_id(), {TransportAddr(url)}};
    if (!c.registers) {
      // Both links try, and the relay sees each attempt end before any registration.
      ASSERT_TRUE(relay->wait_count("closed 127.0.0.1:", 2));
      auto raced = p.loop.run(dial_for_a_while(p.client, by_relay));
      EXPECT_TRUE(raced) << "connected through a relay whose certificate must be refused";
      EXPECT_EQ(relay->count("registered "), 0);
      continue;
    }
    ASSERT_TRUE(relay->wait_line("registered " + server_id));
    ASSERT_TRUE(relay->wait_line("registered " + client_id));
    auto [client_conn, server_conn] = p.loop.run(dial_and_accept(p.client, p.server, by_relay), 40s);
    ASSERT_TRUE(client_conn && server_conn);
    EXPECT_EQ(client_conn->selected_path(), TransportAddr(url));
    EXPECT_EQ(client_conn->paths(), std::vector<TransportAddr>{TransportAddr(url)});
    EXPECT_EQ(p.client->peer_relays(p.server->node_id()).value(), std::vector<RelayUrl>{url});
    // A stream's bytes cross the TLS relay both ways.
    auto echoed = p.loop.run([client_conn, server_conn]() -> awaitable<bool> {
      auto out = co_await client_conn->open_bi();
      if (!out || !co_await out->send->write_all(pattern(100000)) || !out->send->finish()) co_return false;
      auto in = co_await server_conn->accept_bi();
      if (!in) co_return false;
      auto got = co_await read_all(*in->recv);
      if (got != pattern(100000) || !co_await in->send->write_all(got) || !in->send->finish()) co_return false;
      co_return co_await read_all(*out->recv) == pattern(100000);
    }(), 40s);
    EXPECT_TRUE(echoed);
    client_conn->close(0, {});
    server_conn->close(0, {});
  }
}

}  // namespace
