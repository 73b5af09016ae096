// Local discovery end to end: the core dials from the test's own network namespace; the
// test peer and the mDNS test responder run in a second namespace joined to it by a veth
// pair. Without root these tests skip (under CI=true they fail).
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core_harness.hpp"
#include "netns.hpp"
#include "peer_process.hpp"
#include "veth_pair.hpp"

namespace mirel::lattis_ffi {
namespace {

using namespace testing;
using mirel::testing::VethPair;
using p2p::qtest::PeerProcess;

// Two different secrets, so that two peers have different node ids; the impostor tests depend on
// that.
const std::string kGenuineSecret(64, 'a');
const std::string kOtherSecret(64, 'b');

// A test peer program; in the other namespace when a pair is given, else here.
struct Peer {
  std::unique_ptr<PeerProcess> proc;
  std::string node_id;
  // Stays 0 when the peer printed no ready line; callers test it to learn whether the peer came
  // up.
  std::uint16_t port = 0;

  // Port 0 in the bind address lets the system pick a free port, which is read back from the ready
  // line.
  Peer(const VethPair* pair, const std::string& secret, const std::string& bind = "[::]:0") {
    std::vector<std::string> argv = {MIREL_TEST_PEER, "--secret", secret, "--bind", bind};
    proc = std::make_unique<PeerProcess>(pair ? pair->command(argv) : argv);
    auto ready = proc->wait_line("ready ");
    if (!ready) return;
    // "ready " is six characters long, so the id starts at 6. With "ready ab12 [::]:4433" the next
    // space is at 10, giving the four characters "ab12"; the last colon, not the first, precedes
    // the port, since an IPv6 address has colons itself.
    const auto space = ready->find(' ', 6);
    node_id = ready->substr(6, space - 6);
    port = static_cast<std::uint16_t>(std::stoi(ready->substr(ready->rfind(':') + 1)));
  }
  // The first eight characters are how the core's log and the responder's output name a node.
  std::string label() const { return node_id.substr(0, 8); }
  // "<node id>,<port>,<addresses>" for the responder's --answer.
  std::string answer(const std::vector<std::string>& addresses, const std::string& for_node = {}) const {
    // With for_node set, the text pairs another node's id with this peer's port, which is how the
    // tests make an impostor's announcement.
    std::string text = (for_node.empty() ? node_id : for_node) + "," + std::to_string(port);
    for (const auto& a : addresses) text += "," + a;
    return text;
  }
};

std::unique_ptr<PeerProcess> start_responder(const VethPair& pair, std::vector<std::string> options) {
  std::vector<std::string> argv = {MIREL_TEST_MDNS};
  argv.insert(argv.end(), options.begin(), options.end());
  auto proc = std::make_unique<PeerProcess>(pair.command(argv));
  // Waiting for the ready line keeps a test from dialling before the responder has started.
  if (!proc->wait_line("ready")) return nullptr;
  return proc;
}

std::shared_ptr<LattisEndpoint> bind_core() {
  // With relays disabled, a dial can succeed only over an address that was given or discovered.
  LattisEndpointConfig config{client_key(), {LattisRelayMode::Kind::Disabled, {}}};
  auto bound = block_on(LattisEndpoint::bind(config));
  // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
  // returns one.
  EXPECT_TRUE(bound) << bound.error().display();
  return bound ? *bound : nullptr;
}

LattisConnectOptions discovery() {
  LattisConnectOptions o;
  o.local_discovery = true;
  return o;
}

const char* kActive = "[lattis-ffi] mDNS local discovery active (resolver-only, _mirel._udp)\n";

// The namespace pair, the test peers started in the other namespace, and the responder.
class LocalDiscoveryE2e : public ::testing::Test {
 protected:
  // A skip or fatal failure here keeps the test body from running, so pair is set in every body.
  void SetUp() override {
    MIREL_REQUIRE_NETNS();
    auto made = VethPair::create();
    ASSERT_TRUE(made) << made.error();
    pair.emplace(std::move(*made));
  }
  // Starts a test peer per secret there; false when one did not come up.
  bool start_peers(const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
      // Stops at the first peer that fails; it stays in the deque with port 0.
      if (peers.emplace_back(&*pair, secret).port == 0) return false;
    }
    return true;
  }
  bool respond(std::vector<std::string> options) {
    responder = start_responder(*pair, std::move(options));
    return responder != nullptr;
  }

  // Members are destroyed in reverse order: the responder, then the peers, and last the namespace
  // pair they run in.
  std::optional<VethPair> pair;
  // Adding to the end of a deque leaves references to earlier peers valid.
  std::deque<Peer> peers;
  std::unique_ptr<PeerProcess> responder;
};

TEST_F(LocalDiscoveryE2e, ConnectsWithNoAddressOverTheAnnouncedLanPathAndShutdownClosesTheSockets) {
  StderrCapture err;
  ASSERT_TRUE(start_peers({kGenuineSecret}));
  const Peer& peer = peers[0];
  ASSERT_TRUE(respond({"--answer", peer.answer({"10.77.0.2", "fd00::2", "fe80::2"})}));
  auto ep = bind_core();
  // Taken after the bind and before the dial, so that the later difference holds just the sockets
  // the dial opened.
  const auto before = mirel::testing::udp_sockets();  // the endpoint's own
  auto rec = std::make_shared<Recorder>();
  auto c = connect_core(ep, {peer.node_id, {}, {}}, rec, discovery());
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_TRUE((*c)->is_lan());
  EXPECT_TRUE((*c)->is_direct());
  const std::string text = err.text();
  const auto active = text.find(kActive);
  const auto connected = text.find("[lattis-ffi] connected to " + peer.label() + " (selected path lan=true)\n");
  ASSERT_NE(active, std::string::npos) << text;
  ASSERT_NE(connected, std::string::npos) << text;
  // Discovery must be reported active before the connection is, since the dial was given no
  // address.
  EXPECT_LT(active, connected);
  EXPECT_TRUE(peer.proc->wait_line("accepted " + ep->node_id()));

  // The resolver's two sockets, opened by the dial; closed once the endpoint is shut down.
  std::set<std::string> resolver;
  for (const auto& s : mirel::testing::udp_sockets())
    if (!before.contains(s)) resolver.insert(s);
  EXPECT_EQ(resolver.size(), 2u);
  // Resets the connection pointer inside the result, giving up the test's hold on it before the
  // shutdown is awaited.
  c->reset();
  block_on(ep->wait_shutdown());
  for (const auto& s : mirel::testing::udp_sockets()) EXPECT_FALSE(resolver.contains(s)) << s;
}

TEST_F(LocalDiscoveryE2e, ConnectsOverIpv4OnlyAndOverIpv6LinkLocalOnly) {
  StderrCapture err;
  ASSERT_TRUE(start_peers({kGenuineSecret, kOtherSecret}));
  Peer& v4 = peers[0];
  Peer& link_local = peers[1];
  // Each peer is announced with a single address, so each dial can succeed over that address
  // family alone. The announcement names no interface for fe80::2, although a link-local address
  // needs one to be reachable.
  ASSERT_TRUE(respond({"--answer", v4.answer({"10.77.0.2"}), "--answer", link_local.answer({"fe80::2"})}));
  auto ep = bind_core();
  for (Peer* p : {&v4, &link_local}) {
    SCOPED_TRACE(p->label());
    auto c = connect_core(ep, {p->node_id, {}, {}}, std::make_shared<Recorder>(), discovery());
    ASSERT_TRUE(c) << c.error().display();
    EXPECT_TRUE((*c)->is_lan());
    EXPECT_TRUE((*c)->is_direct());
  }
  // Two dials on one endpoint log the line once: the second does not start discovery again.
  EXPECT_EQ(err.count(kActive), 1u);
}

TEST_F(LocalDiscoveryE2e, ARepeatedQueryReachesAResponderThatAnswersLate) {
  Peer peer(&*pair, kGenuineSecret);
  ASSERT_NE(peer.port, 0);
  // Silent for the first 2 s: the query sent at once goes unanswered.
  ASSERT_TRUE(respond({"--quiet-ms", "2000", "--answer", peer.answer({"10.77.0.2"})}));
  auto ep = bind_core();
  auto c = connect_core(ep, {peer.node_id, {}, {}}, std::make_shared<Recorder>(), discovery());
  ASSERT_TRUE(c) << c.error().display();
  // The two lines together prove the repeat: one query was dropped in the quiet period, and a
  // later one was answered.
  EXPECT_TRUE(responder->wait_line("ignored " + peer.label()));
  EXPECT_TRUE(responder->wait_line("answered " + peer.label()));
}

TEST_F(LocalDiscoveryE2e, WithoutAnAnswerTheDialTimesOutAfterItsBudget) {
  StderrCapture err;
  auto ep = bind_core();
  // No responder runs and no address is given, so nothing can be dialled. discovery() sets no
  // timeout, so the 8000 ms in the expected log line is the default budget.
  auto c = connect_core(ep, {std::string(64, 'c'), {}, {}}, std::make_shared<Recorder>(), discovery());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), LattisError::Kind::Timeout) << c.error().display();
  EXPECT_TRUE(err.has("[lattis-ffi] dial timed out after 8000ms (connect + handshake)\n")) << err.text();
}

TEST_F(LocalDiscoveryE2e, AnAnswerPointingAtAnotherKeyIsRefusedByTheKeyCheck) {
  ASSERT_TRUE(start_peers({kGenuineSecret, kOtherSecret}));
  Peer& genuine = peers[0];
  Peer& impostor = peers[1];
  // Only the impostor's address is announced for the genuine node.
  ASSERT_TRUE(respond({"--answer", impostor.answer({"10.77.0.2"}, genuine.node_id)}));
  auto ep = bind_core();
  LattisConnectOptions o = discovery();
  // This dial is bound to fail, so a shorter budget than the default 8000 ms keeps the test quick.
  o.timeout_ms = 3000;
  auto c = connect_core(ep, {genuine.node_id, {}, {}}, std::make_shared<Recorder>(), o);
  ASSERT_FALSE(c);
  // The error must name the key mismatch, not just say that the time ran out.
  EXPECT_NE(c.error().display().find("is not the dialled node id"), std::string::npos) << c.error().display();
  impostor.proc->finish(std::chrono::seconds(5));
  // rfind with position 0 matches only at the start of the line, so this asserts that no line
  // begins with "accepted ".
  for (const auto& line : impostor.proc->lines()) EXPECT_NE(line.rfind("accepted ", 0), 0u) << line;
}

// The impostor answers first and fails the key check; the dial goes on over the genuine
// candidate instead of ending, and the impostor is never accepted.
TEST_F(LocalDiscoveryE2e, WithTheGenuineAnswerAlsoSentTheDialConnects) {
  ASSERT_TRUE(start_peers({kGenuineSecret, kOtherSecret}));
  Peer& genuine = peers[0];
  Peer& impostor = peers[1];
  auto ep = bind_core();
  // The impostor's answer first, then the genuine one.
  ASSERT_TRUE(respond({"--answer", impostor.answer({"10.77.0.2"}, genuine.node_id),
                                               "--answer", genuine.answer({"10.77.0.2"})}));
  auto c = connect_core(ep, {genuine.node_id, {}, {}}, std::make_shared<Recorder>(), discovery());
  ASSERT_TRUE(c) << c.error().display();
  // The impostor was announced under the same node id, so the genuine peer's own output is what
  // shows where the connection went.
  EXPECT_TRUE(genuine.proc->wait_line("accepted " + ep->node_id()));
  impostor.proc->finish(std::chrono::seconds(5));
  for (const auto& line : impostor.proc->lines()) EXPECT_NE(line.rfind("accepted ", 0), 0u) << line;
}

TEST_F(LocalDiscoveryE2e, ADeadAddressGivenWhileTheResponderAnnouncesTheLiveOne) {
  ASSERT_TRUE(start_peers({kGenuineSecret}));
  const Peer& peer = peers[0];
  ASSERT_TRUE(respond({"--answer", peer.answer({"10.77.0.2"})}));
  auto ep = bind_core();
  // Nothing listens at 10.77.0.3 (no such host on the link).
  auto c = connect_core(ep, {peer.node_id, {"10.77.0.3:" + std::to_string(peer.port)}, {}},
                        std::make_shared<Recorder>(), discovery());
  // Success means that an address given by the caller does not suppress discovery: the announced
  // address is tried as well.
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_TRUE(peer.proc->wait_line("accepted " + ep->node_id()));
}

// Not a fixture test: without the veth pair the namespace has only loopback. The peer runs in the
// same namespace and is dialled by its address.
TEST(LocalDiscoveryLoopbackE2e, WithOnlyLoopbackDiscoveryIsUnavailableOnceAndADialWithAnAddressWorks) {
  MIREL_REQUIRE_NETNS();
  StderrCapture err;
  Peer peer(nullptr, kGenuineSecret, "127.0.0.1:0");
  ASSERT_NE(peer.port, 0);
  auto ep = bind_core();
  // Enabling succeeds even though discovery is unavailable. With the dial's own option that makes
  // three requests, yet the notice must appear once.
  ASSERT_TRUE(ep->enable_local_discovery());
  ASSERT_TRUE(ep->enable_local_discovery());
  auto c = connect_core(ep, {peer.node_id, {"127.0.0.1:" + std::to_string(peer.port)}, {}},
                        std::make_shared<Recorder>(), discovery());
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(err.count("[lattis-ffi] mDNS local discovery unavailable (no network interface is up and "
                      "multicast-capable); offline LAN connects will not work, relay/cloud paths unaffected\n"),
            1u)
      << err.text();
  // The notice itself contains "mDNS" once, so a total of one also rules out the active line and
  // any other message about it.
  EXPECT_EQ(err.count("mDNS"), 1u) << err.text();
}

TEST_F(LocalDiscoveryE2e, APeerOutsideThePrivateRangesIsDirectButNotLan) {
  StderrCapture err;
  ASSERT_TRUE(pair->add_address(false, "198.51.100.1/24"));
  ASSERT_TRUE(pair->add_address(true, "198.51.100.2/24"));
  ASSERT_TRUE(start_peers({kGenuineSecret}));
  const Peer& peer = peers[0];
  ASSERT_TRUE(respond({"--answer", peer.answer({"198.51.100.2"})}));
  auto ep = bind_core();
  auto c = connect_core(ep, {peer.node_id, {}, {}}, std::make_shared<Recorder>(), discovery());
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_FALSE((*c)->is_lan());
  EXPECT_TRUE((*c)->is_direct());
  EXPECT_TRUE(err.has("[lattis-ffi] connected to " + peer.label() + " (selected path lan=false)\n")) << err.text();
}

}  // namespace
}  // namespace mirel::lattis_ffi
