// The endpoint and dialling over the in-memory facility: bind, the synchronous
// operations, cancellation, the dial budget, 0-RTT early open, attach slots, local
// discovery and the shutdown.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core_harness.hpp"
#include "mirel/lattis_ffi/endpoint_shared.hpp"
#include "mirel/lattis_ffi/timings.hpp"

namespace mirel::lattis_ffi {
namespace {

using namespace testing;

// A fresh facility network with one peer, a core endpoint and a recorder. Members are initialised
// in declaration order, so `net` has to stay first: the peer and the core endpoint are both built
// on it.
struct World {
  std::shared_ptr<p2p::fake::FakeNetwork> net = p2p::fake::FakeNetwork::create();
  std::unique_ptr<Peer> peer = std::make_unique<Peer>(net);
  std::shared_ptr<LattisEndpoint> ep = bind_core(net);
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();

  // The facility's side of the core endpoint, for reading what reached it (dials, lookups,
  // notices). The cast is to a reference, so an endpoint of another type throws std::bad_cast
  // instead of yielding null.
  p2p::fake::FakeEndpoint& fake_ep() const {
    return dynamic_cast<p2p::fake::FakeEndpoint&>(*ep->shared()->endpoint);
  }
  // The peer's name as the core writes it in its "connect to" and "connection to" lines; tests
  // build the expected lines from it.
  std::string label() const { return peer->endpoint()->node_id().short_label(); }
};

TEST(Bind, ConfiguresTheFacilityAndRefusesBadInput) {
  auto net = p2p::fake::FakeNetwork::create();
  StderrCapture err;
  auto ep = bind_core(net);
  auto& fake = dynamic_cast<p2p::fake::FakeEndpoint&>(*ep->shared()->endpoint);
  EXPECT_EQ(fake.config().alpns, std::vector<std::string>{"mirel-quic/1"});
  EXPECT_EQ(fake.config().transport.max_idle_timeout, std::chrono::milliseconds(20000));
  EXPECT_EQ(fake.config().transport.keep_alive_interval, std::chrono::milliseconds(5000));
  EXPECT_FALSE(fake.config().accept_incoming);
  // Bind alone attaches one lookup, the fleet one that answers from hints. LocalDiscovery counts
  // on this figure when it expects two after attaching its own.
  ASSERT_EQ(fake.lookups().size(), 1u);
  EXPECT_NE(std::dynamic_pointer_cast<FleetLookup>(fake.lookups()[0]), nullptr);
  EXPECT_EQ(ep->node_id(), *lattis_node_id_for_secret_key(client_key()));
  // Compares the whole captured text, so a second line written during the bind would fail here
  // too. The capture therefore has to start before bind_core.
  EXPECT_EQ(err.text(), fmt::format("[lattis-ffi] Endpoint created (node_id={})\n", ep->node_id()));
  EXPECT_FALSE(ep->is_closed());

  auto short_key = block_on(LattisEndpoint::bind({Bytes(31), {}}, net));
  EXPECT_EQ(short_key.error().display(), "invalid argument: secret key must be 32 bytes, got 31");
  // The key has its full 32 bytes here, so the refusal can come from the empty URL list and not
  // from the length check above.
  auto no_urls = block_on(LattisEndpoint::bind({Bytes(32, 1), {LattisRelayMode::Kind::Custom, {}}}, net));
  EXPECT_EQ(no_urls.error().display(), "invalid argument: custom relay mode needs at least one URL");
  // The arguments are valid this time and the facility itself refuses. Its text comes back behind
  // "connect failed: bind: ", whereas bad arguments are reported as "invalid argument".
  net->script([](auto& s) { s.bind_error = "address in use"; });
  auto refused = block_on(LattisEndpoint::bind({Bytes(32, 2), {}}, net));
  EXPECT_EQ(refused.error().display(), "connect failed: bind: address in use");
}

TEST(Endpoint, HintsAndPeerRelay) {
  World w;
  auto id = w.peer->endpoint()->node_id().to_string();
  // A malformed id gives an empty answer from peer_relay, not an error.
  EXPECT_EQ(w.ep->peer_relay("not a key"), std::nullopt);
  EXPECT_TRUE(w.ep->set_peer_hint(id, std::nullopt, {"127.0.0.1:9"}, 0));
  auto bad = w.ep->set_peer_hint(id, std::nullopt, {"nonsense"}, 0);
  EXPECT_EQ(bad.error().display(), "invalid argument: direct address \"nonsense\": invalid socket address syntax");
  auto entry = w.ep->shared()->hints->entry(w.peer->endpoint()->node_id());
  ASSERT_TRUE(entry);
  // The refused hint left the stored entry alone: the one good address is still there, neither
  // replaced nor joined by another.
  EXPECT_EQ(entry->direct.size(), 1u);
  // A connect without addresses dials what the endpoint's own lookup answers from the hint.
  auto c = connect_core(w.ep, {id, {}, {}}, w.rec);
  ASSERT_TRUE(c) << c.error().display();
  auto dials = w.fake_ep().dials();
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].second, "mirel-quic/1");
  EXPECT_TRUE(dials[0].first.addrs.contains(p2p::TransportAddr(*parse_socket_addr("127.0.0.1:9"))));
  // The hint carried no relay, and connecting through its direct address has not added one.
  EXPECT_EQ(w.ep->peer_relay(id), std::nullopt);
}

// A token cancelled ahead of the connect ends it before the facility sees a dial, and without a
// failure line. The second cancel() shows that repeating it is harmless.
TEST(Cancel, BeforeTheStartDoesNothingAtAll) {
  StderrCapture err;
  World w;
  auto token = LattisCancelToken::create();
  token->cancel();
  token->cancel();
  EXPECT_TRUE(token->is_cancelled());
  auto c = connect_core(w.ep, w.peer->addr(), w.rec, {}, std::nullopt, token);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), LattisError::cancelled());
  EXPECT_TRUE(w.fake_ep().dials().empty());
  EXPECT_FALSE(err.has("connect to"));
}

TEST(Cancel, DuringTheDialOneTokenForTwoConnects) {
  StderrCapture err;
  World w;
  w.net->script([](auto& s) { s.handshake_hangs = true; });
  auto token = LattisCancelToken::create();
  auto first = std::async(std::launch::async, [&] { return connect_core(w.ep, w.peer->addr(), w.rec, {}, std::nullopt, token); });
  auto second = std::async(std::launch::async, [&] { return connect_core(w.ep, w.peer->addr(), w.rec, {}, std::nullopt, token); });
  // Both dials must have reached the facility before the cancel. Otherwise one connect could still
  // be at its start and take the path of the test above, leaving the mid-dial case half covered.
  ASSERT_TRUE(wait_until([&] { return w.fake_ep().dials().size() == 2; }));
  token->cancel();
  auto a = first.get();
  auto b = second.get();
  EXPECT_EQ(a.error(), LattisError::cancelled());
  EXPECT_EQ(b.error(), LattisError::cancelled());
  // Neither connect left a registered connection behind, the recorder saw no close, and no
  // "connect to" line was written. A cancel is thus quieter than a time-out or a shutdown, which
  // both write that line.
  EXPECT_TRUE(w.ep->shared()->state.conns.empty());
  EXPECT_TRUE(w.rec->closes().empty());
  EXPECT_FALSE(err.has("connect to"));
}

TEST(Dial, BudgetRunsOutWithBothLinesAndTheHintMarkedFailed) {
  StderrCapture err;
  World w;
  w.net->script([](auto& s) { s.handshake_hangs = true; });
  LattisConnectOptions options;
  // With the handshake hanging, this budget is what ends the dial. The 500 shows up again in the
  // dial's own line, and the connect adds a second line naming the peer.
  options.timeout_ms = 500;
  auto c = connect_core(w.ep, w.peer->addr(), w.rec, options);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().display(), "connect timed out");
  EXPECT_TRUE(err.has("[lattis-ffi] dial timed out after 500ms (connect + handshake)\n"));
  EXPECT_TRUE(err.has(fmt::format("[lattis-ffi] connect to {} failed: connect timed out\n", w.label())));
  auto entry = w.ep->shared()->hints->entry(w.peer->endpoint()->node_id());
  // No hint was set by this test, so the entry comes from the connect itself, which stored the
  // address it was given and marked it failed when the dial ran out of time.
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->failed);
}

TEST(Dial, FailuresAndTheirTexts) {
  StderrCapture err;
  World w;
  w.net->script([](auto& s) { s.handshake_error = p2p::ConnectionError::transport_error(0x12a, "peer key mismatch"); });
  auto c = connect_core(w.ep, w.peer->addr(), w.rec);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().display().starts_with("connect failed: handshake: ")) << c.error().display();
  w.net->script([](auto& s) {
    // Scripted faults stay until changed. The handshake error is cleared so that the next failure
    // can be told apart as one of the connect step, by its "connect: " prefix.
    s.handshake_error.reset();
    s.connect_error = "no route";
  });
  auto d = connect_core(w.ep, w.peer->addr(), w.rec);
  EXPECT_EQ(d.error().display(), "connect failed: connect: no route");
  EXPECT_TRUE(err.has(fmt::format("[lattis-ffi] connect to {} failed: connect failed: connect: no route\n", w.label())));
  // 1048576 is below the lower limit of 4194560. The "no route" fault is still scripted, so
  // getting the argument error instead shows that the budget is checked before dialling; the bad
  // node id below is caught likewise.
  auto budget = connect_core(w.ep, w.peer->addr(), w.rec, {}, 1048576);
  EXPECT_EQ(budget.error().display(), "invalid argument: receive budget 1048576 outside 4194560..=67108864 bytes");
  auto addr = connect_core(w.ep, {"xyz", {}, {}}, w.rec);
  EXPECT_TRUE(addr.error().display().starts_with("invalid argument: node id: "));
}

TEST(Dial, ShutdownMidDialIsEndpointClosed) {
  StderrCapture err;
  World w;
  w.net->script([](auto& s) { s.handshake_hangs = true; });
  auto pending = std::async(std::launch::async, [&] { return connect_core(w.ep, w.peer->addr(), w.rec); });
  // Waits for the dial to be recorded, so that the shutdown lands in the middle of it and not
  // ahead of it.
  ASSERT_TRUE(wait_until([&] { return w.fake_ep().dials().size() == 1; }));
  w.ep->shutdown();
  auto c = pending.get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), LattisError::endpoint_closed());
  EXPECT_TRUE(err.has(fmt::format("[lattis-ffi] connect to {} failed: endpoint closed\n", w.label())));
  // A connect begun after the shutdown gets the same error as the one that was interrupted,
  // although the scripted handshake still hangs.
  auto later = connect_core(w.ep, w.peer->addr(), w.rec);
  EXPECT_EQ(later.error(), LattisError::endpoint_closed());
}

TEST(Dial, AttachSlotSetBeforeOrDuringTheDial) {
  StderrCapture err;
  World w;
  auto slot = std::make_shared<AttachSlot>();
  // Even an empty weak handle counts as filling the slot. The connect finds it taken before
  // dialling, hence the empty dial list below.
  ASSERT_TRUE(slot->try_set(LattisConnectionWeak()));
  auto before = connect_core(w.ep, w.peer->addr(), w.rec, {}, std::nullopt, nullptr, slot);
  EXPECT_EQ(before.error().display(), "invalid argument: connect attach slot already set");
  EXPECT_TRUE(w.fake_ep().dials().empty());

  auto during = std::make_shared<AttachSlot>();
  w.net->script([](auto& s) { s.handshake_hangs = true; });
  auto pending = std::async(std::launch::async,
                            [&] { return connect_core(w.ep, w.peer->addr(), w.rec, {}, std::nullopt, nullptr, during); });
  ASSERT_TRUE(wait_until([&] { return w.fake_ep().dials().size() == 1; }));
  // The slot must be filled while the handshake hangs. This connect has already passed the check
  // made at its start; were the handshake released first, it could fill the slot itself and
  // try_set would fail.
  ASSERT_TRUE(during->try_set(LattisConnectionWeak()));
  w.net->script([](auto& s) { s.handshake_hangs = false; });
  auto c = pending.get();
  ASSERT_FALSE(c);
  auto reason = LattisCloseReason::other("connect attach slot already set");
  EXPECT_EQ(c.error(), LattisError::connection_closed(reason));
  auto peer_side = w.peer->connection();
  // The finished connection is closed again because its slot was taken. The peer sees code 0 and a
  // general "internal error", the caller gets the precise reason, and the recorder hears nothing,
  // as the connection was not handed over.
  EXPECT_EQ(block_on(peer_side->closed()), p2p::ConnectionError::application_closed(0, text_bytes("internal error")));
  EXPECT_TRUE(w.rec->closes().empty());
}

TEST(Dial, TheConnectFillsTheAttachSlot) {
  World w;
  auto slot = std::make_shared<AttachSlot>();
  auto c = connect_core(w.ep, w.peer->addr(), w.rec, {}, ReceiveBudget::kMinBytes, nullptr, slot);
  ASSERT_TRUE(c);
  auto weak = slot->get();
  ASSERT_TRUE(weak);
  // Credit can be given back only for bytes received and still outstanding. Nothing has arrived,
  // so even 1 byte is too much.
  EXPECT_EQ(weak->release_received(ReceiveBudgetKind::Data, 1).error().display(),
            "invalid argument: receive credit 1 exceeds the 0 bytes outstanding (Data)");
  weak->close("bye");
  EXPECT_EQ((*c)->close_reason(), LattisCloseReason::other("bye"));
  // Resets the shared pointer held inside the expected, dropping the test's own reference. From
  // then on the same release of 1 byte that was refused above is expected to succeed.
  c->reset();
  // Once the connection is gone (its aborted tasks unwind on their own threads), giving
  // back credit succeeds and does nothing.
  EXPECT_TRUE(wait_until([&] { return weak->release_received(ReceiveBudgetKind::Data, 1).has_value(); }));
}

TEST(ZeroRtt, FirstContactAcceptedAndRejected) {
  World w;
  StderrCapture err;
  LattisConnectOptions early;
  early.zero_rtt_early_open = true;
  auto first = connect_core(w.ep, w.peer->addr(), w.rec, early);
  ASSERT_TRUE(first);
  // The first contact has no session ticket, so 0-RTT is unavailable even though it was asked for.
  // early_open() is still true: it reflects the option, not the outcome.
  EXPECT_EQ((*first)->zero_rtt(), ZeroRttOutcome::Unavailable);
  EXPECT_TRUE((*first)->early_open());
  (*first)->disconnect();

  auto accepted = connect_core(w.ep, w.peer->addr(), w.rec, early);
  ASSERT_TRUE(accepted);
  EXPECT_EQ((*accepted)->zero_rtt(), ZeroRttOutcome::Accepted);
  EXPECT_TRUE(err.has("[lattis-ffi] 0-RTT accepted (6 early channels, "));
  EXPECT_TRUE(err.has("[lattis-ffi] installed 6 0-RTT early channels\n"));
  ASSERT_TRUE(send_on(*accepted, LattisChannel::InputReliable, text_bytes("early")));
  (*accepted)->disconnect();

  auto plain = connect_core(w.ep, w.peer->addr(), w.rec);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->zero_rtt(), ZeroRttOutcome::Disabled);
  // The early connect above wrote its line with 6 channels, so this single line with 0 belongs to
  // the plain one. The ticket is still used for the dial; Disabled says that early open was not
  // requested.
  EXPECT_EQ(err.count("[lattis-ffi] 0-RTT accepted (0 early channels, "), 1u);
  (*plain)->disconnect();

  w.net->script([](auto& s) { s.zero_rtt_verdict = p2p::fake::ZeroRttVerdict::Reject; });
  // The peer also keeps the streams of the earlier connections, so the check at the end counts
  // from here. It asks for at least two more, since the remaining channels may be opened in the
  // meantime.
  auto before = w.peer->streams().size();
  auto rejected = connect_core(w.ep, w.peer->addr(), w.rec, early);
  ASSERT_TRUE(rejected);
  EXPECT_EQ((*rejected)->zero_rtt(), ZeroRttOutcome::Rejected);
  EXPECT_TRUE(err.has("[lattis-ffi] 0-RTT rejected; channels will be opened normally\n"));
  // Control and rpc were opened afresh after the rejection.
  ASSERT_TRUE(send_on(*rejected, LattisChannel::Control, text_bytes("c")));
  ASSERT_TRUE(send_on(*rejected, LattisChannel::Rpc, text_bytes("r")));
  ASSERT_TRUE(wait_until([&] { return w.peer->streams().size() >= before + 2; }));
}

TEST(LocalDiscovery, OnceAndItsLines) {
  StderrCapture err;
  World w;
  ASSERT_TRUE(w.ep->enable_local_discovery());
  ASSERT_TRUE(w.ep->enable_local_discovery());
  EXPECT_EQ(err.count("[lattis-ffi] mDNS local discovery active (resolver-only, _mirel._udp)\n"), 1u);
  // Two lookups: the one from the bind and the mDNS one. The repeated call succeeded without
  // attaching a third or writing its line again.
  EXPECT_EQ(w.fake_ep().lookups().size(), 2u);

  World v;
  v.net->script([](auto& s) { s.local_lookup_error = "no multicast"; });
  // Failing to start local discovery is not an error for the caller, just a line. A closed
  // endpoint, tested below, is reported as one.
  ASSERT_TRUE(v.ep->enable_local_discovery());
  EXPECT_TRUE(err.has(
      "[lattis-ffi] mDNS local discovery unavailable (no multicast); offline LAN connects will not work, relay/cloud "
      "paths unaffected\n"));
  v.ep->shutdown();
  EXPECT_EQ(v.ep->enable_local_discovery().error(), LattisError::endpoint_closed());
}

TEST(Shutdown, EndsConnectionsReleasesWaitersAndRefusesLaterRegistration) {
  StderrCapture err;
  World w;
  auto c = connect_core(w.ep, w.peer->addr(), w.rec);
  ASSERT_TRUE(c);
  auto peer_side = w.peer->connection();
  // No shutdown() came before this: wait_shutdown starts the shutdown itself and then waits for it
  // to finish.
  block_on(w.ep->wait_shutdown());
  EXPECT_TRUE(w.ep->is_closed());
  EXPECT_EQ(block_on(peer_side->closed()), p2p::ConnectionError::application_closed(0, text_bytes("endpoint closed")));
  // The recorder is told from another thread, so the close may arrive a little after wait_shutdown
  // returns and has to be polled for.
  ASSERT_TRUE(wait_until([&] { return w.rec->closes().size() == 1; }));
  EXPECT_EQ(w.rec->closes()[0], LattisCloseReason::endpoint_closed());
  EXPECT_TRUE(err.has(fmt::format("[lattis-ffi] connection to {} ended: EndpointClosed\n", w.label())));
  block_on(w.ep->wait_shutdown());  // at once the second time
  w.ep->shutdown();
  // A connect that finishes after the shutdown must not slip into the closed endpoint, so
  // registering is refused even for a connection that was registered before.
  EXPECT_EQ(w.ep->shared()->register_connection((*c)->shared()).error(), LattisError::endpoint_closed());
  block_on(w.ep->network_change());  // on a closed endpoint: resolves
}

TEST(Shutdown, AHangingCloseIsReleasedAtTheCap) {
  Timings t;
  t.endpoint_close_cap = std::chrono::milliseconds(300);
  // Declared ahead of the world and so destroyed after it: the shortened cap stays in force until
  // the endpoint is gone.
  ScopedTimingsForTesting shorter(t);
  StderrCapture err;
  World w;
  w.net->script([](auto& s) { s.close_hangs = true; });
  block_on(w.ep->wait_shutdown());
  EXPECT_TRUE(err.has(
      "[lattis-ffi] endpoint close exceeded 300ms; abandoned, a fresh endpoint binds on the next dial and the old relay "
      "registration may linger\n"));
  // Lifts the hang before the world is torn down, because the abandoned close was left waiting on
  // it.
  w.net->script([](auto& s) { s.close_hangs = false; });
}

// A connection whose transport close fails (a fault of the facility).
class ThrowingClose final : public p2p::Connection {
 public:
  // Wraps a real connection and passes every call on to it except close(), so the core can run its
  // tasks on it as usual until it tries to end it.
  explicit ThrowingClose(std::shared_ptr<p2p::Connection> inner) : inner_(std::move(inner)) {}
  p2p::PublicKey remote_node_id() const override { return inner_->remote_node_id(); }
  asio::awaitable<std::expected<p2p::BiStream, p2p::ConnectionError>> open_bi() override { return inner_->open_bi(); }
  asio::awaitable<std::expected<p2p::BiStream, p2p::ConnectionError>> accept_bi() override {
    return inner_->accept_bi();
  }
  std::expected<void, p2p::SendDatagramError> send_datagram(p2p::Bytes d) override {
    return inner_->send_datagram(std::move(d));
  }
  asio::awaitable<std::expected<p2p::Bytes, p2p::ConnectionError>> read_datagram() override {
    return inner_->read_datagram();
  }
  std::optional<std::size_t> max_datagram_size() const override { return inner_->max_datagram_size(); }
  std::size_t datagram_send_buffer_space() const override { return inner_->datagram_send_buffer_space(); }
  // Throws without touching the inner connection, which this call therefore leaves open.
  void close(std::uint64_t, std::span<const std::uint8_t>) override { throw std::runtime_error("close failed"); }
  std::optional<p2p::ConnectionError> close_reason() const override { return inner_->close_reason(); }
  asio::awaitable<p2p::ConnectionError> closed() override { return inner_->closed(); }
  std::vector<p2p::TransportAddr> paths() const override { return inner_->paths(); }
  std::optional<p2p::TransportAddr> selected_path() const override { return inner_->selected_path(); }

 private:
  std::shared_ptr<p2p::Connection> inner_;
};

TEST(Shutdown, AFailureEndingOneConnectionStillEndsTheRest) {
  StderrCapture err;
  World w;
  // Dials below the level of connect, which would build and register the connection by itself.
  // This way the transport can be swapped before ConnShared takes it over.
  auto dial = block_on(dial_inner(w.ep->shared()->endpoint, *parse_peer_addr(w.peer->addr()), false));
  ASSERT_TRUE(dial);
  dial->connection = std::make_shared<ThrowingClose>(dial->connection);
  auto poisoned = std::make_shared<LattisConnection>(ConnShared::create(std::move(*dial), w.rec, {}));
  // Registered by hand, as the connect would have done, so that the shutdown finds this connection
  // among those it has to end.
  ASSERT_TRUE(w.ep->shared()->register_connection(poisoned->shared()));
  ASSERT_FALSE(poisoned->arm());
  auto rec2 = std::make_shared<Recorder>();
  auto b = connect_core(w.ep, w.peer->addr(), rec2);
  ASSERT_TRUE(b);
  w.ep->shutdown();
  block_on(w.ep->wait_shutdown());
  // The exception is caught at the boundary and written as this line; shutdown() returns normally
  // to its caller.
  EXPECT_TRUE(err.has("[lattis-ffi] shutdown panicked at the FFI boundary; returning default, app kept alive\n"));
  ASSERT_TRUE(wait_until([&] { return rec2->closes().size() == 1; }));
  EXPECT_EQ(rec2->closes()[0], LattisCloseReason::endpoint_closed());
  // The failing connection still got its terminal reason, although its transport close threw.
  EXPECT_EQ(poisoned->shared()->terminal(), LattisCloseReason::endpoint_closed());
  // The throwing close did not reach the transport, so the test stops this connection's tasks
  // itself instead of relying on the close to end them.
  poisoned->shared()->tasks().abort_all();
}

TEST(NetworkChange, ReachesTheFacility) {
  World w;
  // The call resolves after the facility has been told, so the counter can be read straight away
  // without polling.
  block_on(w.ep->network_change());
  EXPECT_EQ(w.fake_ep().network_changes(), 1u);
}

}  // namespace
}  // namespace mirel::lattis_ffi
