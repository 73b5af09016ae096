// Relayed paths with real processes: the mirel-p2p-relay program, the test peer registered
// there, and a dialling endpoint of the facility in this process. The direct path runs
// through a UDP forwarder of the test's own, which drops everything on request.
#include "relay_fixtures.hpp"
#include "udp_forwarder.hpp"

using namespace mirel::p2p;
using namespace mirel::p2p::qtest;
using namespace std::chrono_literals;

TEST(QuicRelayPaths, APeerReachedOnlyThroughItsRelay) {
  RelayedPeer rp;
  ASSERT_TRUE(rp.ok());
  auto& [relay, peer, r] = rp;
  Dialler d;
  // A relay mode that is not Disabled lets the dial open a link to the relay it names.
  Dialler with_relays(RelayMode::custom({url_of(relay)}), {}, 4);
  auto conn = with_relays.dial(EndpointAddr{r->node, {TransportAddr(url_of(relay))}});
  ASSERT_TRUE(conn) << conn.error();
  auto c = *conn;
  EXPECT_EQ(c->selected_path(), TransportAddr(url_of(relay)));
  EXPECT_EQ(c->paths(), std::vector<TransportAddr>{TransportAddr(url_of(relay))});
  EXPECT_EQ(with_relays.ep->peer_relays(r->node).value(), std::vector<RelayUrl>{url_of(relay)});
  Echo e(with_relays.loop, *c);
  ASSERT_TRUE(e.bi);
  EXPECT_TRUE(e.frames(20, 60000));  // frames larger than one relay frame carries
  ASSERT_TRUE(c->send_datagram(Bytes{1, 2, 3}));
  ASSERT_TRUE(peer.wait_line("datagram 3 010203"));
  // Relays disabled: the relay address is ignored and the dial says why; the relay never
  // sees this endpoint.
  auto refused = d.dial(EndpointAddr{r->node, {TransportAddr(url_of(relay))}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("relays are disabled"), std::string::npos) << refused.error();
  EXPECT_EQ(relay.count("registered " + d.ep->node_id().to_string()), 0);
}

TEST(QuicRelayPaths, AnHttpRelayOffLoopbackIsNeverDialledAndTheDialSaysWhy) {
  Dialler d(RelayMode::custom({*RelayUrl::parse("http://192.0.2.1:9/")}));
  auto refused = d.dial(EndpointAddr{secret(9).public_key(), {TransportAddr(*RelayUrl::parse("http://192.0.2.1:9/"))}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("http://192.0.2.1:9/"), std::string::npos) << refused.error();
  // The home relay is reported from bind on, also while there is no link to it.
  auto own = d.ep->addrs();
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(own.front(), TransportAddr(*RelayUrl::parse("http://192.0.2.1:9/")));
}

TEST(QuicRelayPaths, DirectIsSelectedBesideTheRelayFallsBackWhenDroppedAndReturns) {
  RelayedPeer rp;
  ASSERT_TRUE(rp.ok());
  auto& [relay, peer, r] = rp;
  Forwarder direct(r->addr);
  Dialler d(RelayMode::custom({url_of(relay)}));
  auto conn = d.dial(EndpointAddr{r->node, {TransportAddr(url_of(relay)), TransportAddr(direct.front())}});
  ASSERT_TRUE(conn) << conn.error();
  auto c = *conn;
  Echo e(d.loop, *c);
  ASSERT_TRUE(e.bi);
  // Direct once it answers; the relay stays a path.
  EXPECT_TRUE(frames_until(e, [&] {
    auto paths = c->paths();
    return is_direct(c->selected_path()) &&
           std::find(paths.begin(), paths.end(), TransportAddr(url_of(relay))) != paths.end();
  }));
  // Dropped in mid-stream: the frames go on, in order, over the relay.
  direct.drop(true);
  EXPECT_TRUE(frames_until(e, [&] { return is_relay(c->selected_path()); }));
  EXPECT_TRUE(e.frames(30));
  // Allowed again: a re-probe brings it back (at once after a network change).
  direct.drop(false);
  d.loop.run(d.ep->network_change());
  EXPECT_TRUE(frames_until(e, [&] { return is_direct(c->selected_path()); }));
  EXPECT_TRUE(e.frames(30));
  EXPECT_FALSE(c->close_reason());
}

TEST(QuicRelayPaths, ADialStartsOnTheRelayWhileDirectIsBlockedAndMovesToDirectByReprobe) {
  RelayedPeer rp;
  ASSERT_TRUE(rp.ok());
  auto& [relay, peer, r] = rp;
  Forwarder direct(r->addr);
  direct.drop(true);
  Dialler d(RelayMode::custom({url_of(relay)}));
  auto conn = d.dial(EndpointAddr{r->node, {TransportAddr(url_of(relay)), TransportAddr(direct.front())}});
  ASSERT_TRUE(conn) << conn.error();
  auto c = *conn;
  EXPECT_TRUE(is_relay(c->selected_path()));
  Echo e(d.loop, *c);
  ASSERT_TRUE(e.bi);
  ASSERT_TRUE(e.frames(10));
  direct.drop(false);
  EXPECT_TRUE(frames_until(e, [&] { return is_direct(c->selected_path()); }));
  ASSERT_TRUE(peer.wait_line("path " + d.ep->node_id().to_string() + " 127.0.0.1:" + std::to_string(direct.back_port())));
  EXPECT_TRUE(e.frames(20));
}

TEST(QuicRelayPaths, ARestartedRelayIsRegisteredAgainAtOnceAfterANetworkChange) {
  quic::FacilityOptions opts;
  opts.relay_link.redial_min = 60s;  // only the network change can bring the link back soon
  opts.relay_link.redial_max = 60s;
  std::optional<RelayProcess> relay(std::in_place);
  ASSERT_NE(relay->port(), 0);
  auto port = std::to_string(relay->port());
  PeerProcess peer({kPeer, "--secret", kServerSecret, "--relay", relay->url()});
  auto r = ready_of(peer);
  ASSERT_TRUE(r);
  Dialler d(RelayMode::custom({url_of(*relay)}), opts);
  ASSERT_TRUE(relay->wait_line("registered " + d.ep->node_id().to_string()));
  auto conn = d.dial(EndpointAddr{r->node, {TransportAddr(url_of(*relay))}});
  ASSERT_TRUE(conn) << conn.error();
  Echo e(d.loop, **conn);
  ASSERT_TRUE(e.bi);
  ASSERT_TRUE(e.frames(5));
  relay.reset();  // killed
  relay.emplace(std::vector<std::string>{"--listen", "127.0.0.1:" + port});
  ASSERT_EQ(std::to_string(relay->port()), port);
  d.loop.run(d.ep->network_change());
  peer.send("network-change");
  ASSERT_TRUE(relay->wait_line("registered " + d.ep->node_id().to_string()));
  ASSERT_TRUE(relay->wait_line("registered " + r->node.to_string()));
  EXPECT_TRUE(e.frames(10));
  auto again = d.dial(EndpointAddr{r->node, {TransportAddr(url_of(*relay))}});
  EXPECT_TRUE(again) << again.error();
}

TEST(QuicRelayPaths, ADialThroughAnotherRelayThanTheHomeOneOpensALinkThereOnDemand) {
  RelayedPeer rp;
  ASSERT_TRUE(rp.ok());
  auto& [other, peer, r] = rp;
  RelayProcess home;
  ASSERT_NE(home.port(), 0);
  Dialler d(RelayMode::custom({url_of(home)}));
  ASSERT_TRUE(home.wait_line("registered " + d.ep->node_id().to_string()));
  EXPECT_EQ(other.count("registered " + d.ep->node_id().to_string()), 0);
  EXPECT_EQ(d.ep->addrs().front(), TransportAddr(url_of(home)));
  auto conn = d.dial(EndpointAddr{r->node, {TransportAddr(url_of(other))}});
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_TRUE(other.wait_line("registered " + d.ep->node_id().to_string()));
  EXPECT_EQ(d.ep->peer_relays(r->node).value(), std::vector<RelayUrl>{url_of(other)});
  Echo e(d.loop, **conn);
  ASSERT_TRUE(e.bi);
  EXPECT_TRUE(e.frames(10));
}
