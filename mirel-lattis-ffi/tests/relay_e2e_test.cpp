// The core over relayed paths of our QUIC facility, with the mirel-p2p-relay program and
// the test peer registered there: a connection dialled with the relay alone (its channels,
// datagrams and receive budget, and its path predicates), and the relay the core records
// for a peer reached through its own home relay or through another one.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core_harness.hpp"
#include "peer_process.hpp"
#include "relay_process.hpp"

namespace mirel::lattis_ffi {
namespace {

using namespace testing;
using p2p::qtest::PeerProcess;
using p2p::relay::test::RelayProcess;

// The test peer registered at `relay` (its home relay), echoing frames.
struct RelayedPeer {
  PeerProcess proc;
  std::string node_id;

  RelayedPeer(RelayProcess& relay, std::string secret)
      : proc({MIREL_TEST_PEER, "--secret", std::move(secret), "--relay", relay.url()}) {
    if (auto ready = p2p::qtest::ready_of(proc)) node_id = ready->node.to_string();
  }
  bool registered(RelayProcess& relay) { return !node_id.empty() && relay.wait_line("registered " + node_id); }
  // Its address as a dial through `relay` names it: the relay alone.
  LattisPeerAddr via(const RelayProcess& relay) const { return {node_id, {}, relay.url()}; }
  std::string label() const { return node_id.substr(0, 8); }
  bool line(const std::string& prefix) { return proc.wait_line(prefix).has_value(); }
};

std::shared_ptr<LattisEndpoint> bind_with_home(const RelayProcess& home) {
  LattisEndpointConfig config{client_key(), {LattisRelayMode::Kind::Custom, {home.url()}}};
  auto bound = block_on(LattisEndpoint::bind(config));
  EXPECT_TRUE(bound) << bound.error().display();
  return bound ? *bound : nullptr;
}

TEST(CoreOverRelay, ChannelsDatagramsAndTheBudgetWorkOverARelayOnlyPathThatIsNeitherDirectNorLan) {
  StderrCapture err;
  RelayProcess relay;
  ASSERT_NE(relay.port(), 0);
  RelayedPeer peer(relay, std::string(64, 'b'));
  ASSERT_TRUE(peer.registered(relay));
  auto ep = bind_with_home(relay);
  ASSERT_TRUE(ep);
  auto rec = std::make_shared<Recorder>();
  auto c = connect_core(ep, peer.via(relay), rec, {}, ReceiveBudget::kMinBytes);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_TRUE(err.has(fmt::format("[lattis-ffi] connected to {} (selected path lan=false)\n", peer.label())));
  EXPECT_FALSE((*c)->is_direct());
  EXPECT_FALSE((*c)->is_lan());
  // Every channel's frame comes back over the relay; its credit is given back each time.
  auto shared = (*c)->shared();
  const auto& budget = *shared->budget();
  std::size_t n = 0;
  auto echoed = [&](LattisChannel ch, const Bytes& payload) {
    if (!rec->wait_messages(++n)) return false;
    auto got = rec->messages()[n - 1];
    auto charge = receive_charge(ch, payload.size());
    return got == std::make_pair(ch, payload) && shared->release_received(charge.kind, charge.amount).has_value();
  };
  for (auto ch : kAllChannels) {
    Bytes payload = text_bytes(fmt::format("relayed {}", channel_name(ch)));
    ASSERT_TRUE(send_on(*c, ch, payload));
    EXPECT_TRUE(peer.line(fmt::format("stream {:x} early=false", channel_tag(ch))));
    ASSERT_TRUE(echoed(ch, payload)) << channel_name(ch);
  }
  ASSERT_TRUE(send_on(*c, LattisChannel::Rpc, Bytes(kMaxFrame, 0x2e)));  // many relay frames' worth
  ASSERT_TRUE(echoed(LattisChannel::Rpc, Bytes(kMaxFrame, 0x2e)));
  EXPECT_EQ(budget.outstanding(ReceiveBudgetKind::Data), 0u);
  EXPECT_EQ(budget.outstanding(ReceiveBudgetKind::Control), 0u);
  // A datagram both ways: the peer echoes it.
  ASSERT_TRUE((*c)->send_datagram({1, 2, 3}));
  EXPECT_TRUE(peer.line("datagram 3 010203"));
  ASSERT_TRUE(wait_until([&] { return !rec->datagrams().empty(); }));
  EXPECT_EQ(rec->datagrams().front(), (Bytes{1, 2, 3}));
  // The budget pushes back on the peer through the relay: far more than the budget, the
  // window and the buffers is offered, and what the peer got taken stays within them
  // until credit returns; then everything arrives.
  const std::uint64_t frames = 400;
  peer.proc.send(fmt::format("frames 12 {} 65536", frames));
  ASSERT_TRUE(wait_until([&] { return budget.waiting(ReceiveBudgetKind::Data) == 1; }, std::chrono::seconds(60)));
  std::uint64_t taken = 0;
  while (auto l = peer.proc.wait_line("sent 12 ", std::chrono::milliseconds(500))) taken += std::stoull(l->substr(8));
  EXPECT_LE(taken, ReceiveBudget::kMinBytes + (8u << 20) + (1u << 20) + kMaxFrame);
  EXPECT_LT(taken, frames * 65540);
  rec->set_hook([weak = std::weak_ptr<ConnShared>(shared)](LattisChannel ch) {
    if (auto s = weak.lock()) (void)s->release_received(receive_charge(ch, 65536).kind, 65536);
  });
  (void)shared->release_received(ReceiveBudgetKind::Data, budget.outstanding(ReceiveBudgetKind::Data));
  EXPECT_TRUE(wait_until([&] { return rec->messages().size() >= n + frames; }, std::chrono::seconds(120)));
  // Still on the relay, and still neither direct nor on the LAN.
  EXPECT_FALSE((*c)->is_direct());
  EXPECT_FALSE((*c)->is_lan());
  EXPECT_FALSE((*c)->close_reason());
}

TEST(CoreOverRelay, APeerReachedThroughTheHomeRelayHasNoPeerRelayOneThroughAnotherHasThatRelay) {
  RelayProcess home, other;
  ASSERT_NE(home.port(), 0);
  ASSERT_NE(other.port(), 0);
  RelayedPeer at_home(home, std::string(64, 'c'));
  RelayedPeer elsewhere(other, std::string(64, 'd'));
  ASSERT_TRUE(at_home.registered(home));
  ASSERT_TRUE(elsewhere.registered(other));
  auto ep = bind_with_home(home);
  ASSERT_TRUE(ep);
  auto rec = std::make_shared<Recorder>();
  auto via_home = connect_core(ep, at_home.via(home), rec);
  ASSERT_TRUE(via_home) << via_home.error().display();
  EXPECT_EQ(ep->peer_relay(at_home.node_id), std::nullopt);
  auto via_other = connect_core(ep, elsewhere.via(other), rec);
  ASSERT_TRUE(via_other) << via_other.error().display();
  EXPECT_EQ(ep->peer_relay(elsewhere.node_id), other.url());
  EXPECT_EQ(ep->peer_relay(at_home.node_id), std::nullopt);
  // Both connections carry frames over their relays.
  ASSERT_TRUE(send_on(*via_home, LattisChannel::Control, text_bytes("home")));
  ASSERT_TRUE(send_on(*via_other, LattisChannel::Control, text_bytes("other")));
  ASSERT_TRUE(rec->wait_messages(2));
}

}  // namespace
}  // namespace mirel::lattis_ffi
