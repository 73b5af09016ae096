// The connect sequence of the JavaScript endpoint on the real core over the in-memory
// facility, whose hanging handshake makes the races exact: which failures use the inbox
// up and which leave it as it was, two connects racing for one inbox, and an inbox
// disposed during the dial or just before the connection is handed out.
#include <future>

#include "connect_sequence.hpp"
#include "core_harness.hpp"
#include "mirel/lattis_ffi/endpoint_shared.hpp"

namespace mirel::lattis_node {
namespace {

using namespace lattis_ffi::testing;

// Accepts every wake and does nothing, since these tests read the inbox by draining it.
struct NoWaker : InboxWaker {
  bool wake() override { return true; }
};

// One in-memory network with a listening peer and the endpoint under test, fresh for each test.
struct World {
  std::shared_ptr<p2p::fake::FakeNetwork> net = p2p::fake::FakeNetwork::create();
  std::unique_ptr<Peer> peer = std::make_unique<Peer>(net);
  std::shared_ptr<lattis_ffi::LattisEndpoint> ep = bind_core(net);

  // The endpoint goes first, while the peer and the network still exist.
  ~World() { ep.reset(); }

  static std::shared_ptr<InboxShared> inbox() { return InboxShared::create(std::make_shared<NoWaker>()); }

  // The checked numbers are stored as a result, error included, so a bad number is reported by the
  // connect sequence and not while the request is built.
  ConnectRequest request(std::shared_ptr<InboxShared> inbox, ConnectNumbers numbers = {}) const {
    ConnectRequest r;
    r.endpoint = ep;
    r.inbox = std::move(inbox);
    r.peer = peer->addr();
    r.numbers = check_connect_numbers(numbers);
    return r;
  }
  // The cast is to a reference, so it throws if the endpoint is not the fake one.
  std::size_t dials() const {
    return dynamic_cast<p2p::fake::FakeEndpoint&>(*ep->shared()->endpoint).dials().size();
  }
  // With true, a dial is counted but its connect stays pending; false lets it finish. Tests wait
  // for the dial count to know that a connect has got that far.
  void hang_handshakes(bool hang) const {
    net->script([hang](auto& s) { s.handshake_hangs = hang; });
  }
};

using Result = std::expected<std::shared_ptr<LattisConnection>, LattisError>;

Result run(ConnectRequest request) { return block_on(connect_sequence(std::move(request))); }

// Runs the sequence on a thread of its own. The future's destructor waits for that thread, so a
// test must let a hanging handshake go, or cancel it, before it ends.
std::future<Result> start(ConnectRequest request) {
  return std::async(std::launch::async, [r = std::move(request)]() mutable { return run(std::move(r)); });
}

TEST(ConnectNumbers, TimeoutFirstThenTheBudgetAndTheDefault) {
  auto ok = check_connect_numbers({});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->timeout_ms, std::nullopt);
  EXPECT_EQ(ok->receive_budget_bytes, 16777216u);
  // 4294967295 is 2^32 - 1, the largest timeout accepted; 4194560 is the smallest budget a connect
  // takes.
  auto given = check_connect_numbers({4294967295.0, 4194560.0});
  ASSERT_TRUE(given);
  EXPECT_EQ(given->timeout_ms, 4294967295u);
  EXPECT_EQ(given->receive_budget_bytes, 4194560u);
  // Both numbers are wrong here, and the timeout is the one reported.
  EXPECT_EQ(check_connect_numbers({1.5, -1.0}).error().text(), "timeoutMs must be an integer in 0..=4294967295, got 1.5");
  // A timeout of 0 passes, so the budget is reported: 9007199254740992 is 2^53, one past the
  // limit.
  EXPECT_EQ(check_connect_numbers({0.0, 9007199254740992.0}).error().text(),
            "receiveBudgetBytes must be an integer in 0..=9007199254740991, got 9007199254740992");
}

// Which failures use the inbox up: everything after the reservation.
TEST(ConnectSequence, FailuresAfterTheReservationDisposeTheInbox) {
  World w;
  struct Case {
    const char* name;
    std::function<void(ConnectRequest&)> change;
    std::string text;
  };
  auto token = lattis_ffi::LattisCancelToken::create();
  // Cancelled before any connect starts, so that case must fail without dialing.
  token->cancel();
  // The budget case uses 1048576, an integer within the wide number range but below the 4194560
  // minimum, hence a different message from the timeout case. Some texts are only the start of the
  // expected message.
  const std::vector<Case> cases = {
      {"timeout range", [](auto& r) { r.numbers = check_connect_numbers({-1.0, {}}); },
       "invalid argument: timeoutMs must be an integer in 0..=4294967295, got -1"},
      {"bad node id", [](auto& r) { r.peer.node_id = "xyz"; }, "invalid argument: node id: "},
      {"bad address", [](auto& r) { r.peer.direct_addrs = {"nowhere"}; }, "invalid argument: "},
      {"budget", [](auto& r) { r.numbers = check_connect_numbers({{}, 1048576.0}); },
       "invalid argument: receive budget 1048576 outside 4194560..=67108864 bytes"},
      {"cancelled", [&](auto& r) { r.cancel = token; }, "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new inbox, because the failure before it used the last one up.
    auto inbox = World::inbox();
    auto r = w.request(inbox);
    c.change(r);
    auto got = run(std::move(r));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().display().starts_with(c.text)) << got.error().display();
    EXPECT_TRUE(inbox->is_disposed());
    EXPECT_EQ(inbox->begin_connect().error().text(), "inbox is disposed");
  }
  // None of the failures got as far as the network.
  EXPECT_EQ(w.dials(), 0u);
}

TEST(ConnectSequence, ADisposedInboxIsRefusedBeforeAnythingElse) {
  World w;
  auto inbox = World::inbox();
  inbox->shut("inbox disposed", false);
  // The timeout of -1 is invalid as well, so the expected text shows that the inbox is checked
  // before the numbers.
  auto got = run(w.request(inbox, {-1.0, {}}));
  EXPECT_EQ(got.error().text(), "inbox is disposed");
  EXPECT_EQ(w.dials(), 0u);
}

TEST(ConnectSequence, OfTwoConnectsRacingForOneInboxExactlyOneReservesIt) {
  World w;
  auto inbox = World::inbox();
  w.hang_handshakes(true);
  auto first = start(w.request(inbox));
  // Once the dial is counted the first connect holds the reservation, and the hanging handshake
  // keeps it there while the second one tries.
  ASSERT_TRUE(wait_until([&] { return w.dials() == 1; }));
  // The loser fails without touching the inbox, even with a bad option.
  auto second = run(w.request(inbox, {1.5, {}}));
  EXPECT_EQ(second.error().text(), "inbox already used by a connect (one inbox per connection)");
  EXPECT_FALSE(inbox->is_disposed());
  w.hang_handshakes(false);
  auto won = first.get();
  ASSERT_TRUE(won) << won.error().display();
  // The loser's failure must not have cost the winner its inbox or its connection.
  EXPECT_TRUE(still_attached(*inbox, **won));
  EXPECT_EQ((*won)->close_reason(), std::nullopt);

  // Many at once from the start: still exactly one.
  auto shared = World::inbox();
  std::vector<std::future<Result>> racing;
  // Handshakes no longer hang, so a loser may arrive while the winner is dialing or after it has
  // connected. The error is the same in both cases.
  for (int i = 0; i < 8; ++i) racing.push_back(start(w.request(shared)));
  int connected = 0;
  for (auto& f : racing) {
    auto r = f.get();
    if (r) {
      ++connected;
      continue;
    }
    EXPECT_EQ(r.error().text(), "inbox already used by a connect (one inbox per connection)");
  }
  EXPECT_EQ(connected, 1);
  EXPECT_FALSE(shared->is_disposed());
}

TEST(ConnectSequence, AnInboxDisposedDuringTheDialEndsTheNewConnection) {
  World w;
  auto inbox = World::inbox();
  w.hang_handshakes(true);
  auto pending = start(w.request(inbox));
  ASSERT_TRUE(wait_until([&] { return w.dials() == 1; }));
  // The dial is under way, so the disposal is noticed only after the handshake is let go.
  inbox->shut("inbox disposed", false);
  w.hang_handshakes(false);
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "inbox disposed during connect");
  auto peer_side = w.peer->connection();
  ASSERT_TRUE(peer_side);
  // The connection did come up, so the peer must see it closed with code 0 and not left open.
  EXPECT_EQ(block_on(peer_side->closed()), p2p::ConnectionError::application_closed(0, text_bytes("client disconnect")));
}

// Covers the gap after the sequence has succeeded but before the connection is handed out.
// still_attached must both report the disposal and close the connection.
TEST(ConnectSequence, AnInboxDisposedBeforeTheHandOutEndsTheConnection) {
  World w;
  auto inbox = World::inbox();
  auto got = run(w.request(inbox));
  ASSERT_TRUE(got) << got.error().display();
  inbox->shut("inbox disposed", false);
  auto handed = still_attached(*inbox, **got);
  EXPECT_EQ(handed.error().text(), "inbox disposed during connect");
  EXPECT_TRUE((*got)->close_reason().has_value());
}

TEST(ConnectSequence, CancellingDuringTheDialUsesTheInboxUp) {
  World w;
  auto inbox = World::inbox();
  auto token = lattis_ffi::LattisCancelToken::create();
  w.hang_handshakes(true);
  auto r = w.request(inbox);
  r.cancel = token;
  auto pending = start(std::move(r));
  ASSERT_TRUE(wait_until([&] { return w.dials() == 1; }));
  // The handshake is never let go in this test, so only the token can end the pending connect.
  token->cancel();
  auto got = pending.get();
  EXPECT_EQ(got.error(), LattisError::cancelled());
  EXPECT_TRUE(inbox->is_disposed());
  // The endpoint must not keep an entry for the abandoned connection.
  EXPECT_TRUE(w.ep->shared()->state.conns.empty());
}

TEST(ConnectSequence, TheConnectionDeliversIntoTheInbox) {
  World w;
  auto inbox = World::inbox();
  auto got = run(w.request(inbox));
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_TRUE(send_on(*got, LattisChannel::Rpc, text_bytes("ping")));
  std::vector<InboxMessage> messages;
  // Delivery happens on other threads, so the inbox is drained repeatedly and the messages are
  // collected across drains.
  ASSERT_TRUE(wait_until([&] {
    for (auto& m : inbox->drain(true).messages) messages.push_back(std::move(m));
    return !messages.empty();
  }));
  EXPECT_EQ(messages[0].channel, LattisChannel::Rpc);
  EXPECT_EQ(messages[0].bytes, text_bytes("ping"));
  // The budget the connect was given is the connection's.
  const auto& budget = *(*got)->shared()->budget();
  // The sum is compared because bytes of the ping may still be charged: they move from available
  // to outstanding, and the total stays the same.
  EXPECT_EQ(budget.available(ReceiveBudgetKind::Data) + budget.outstanding(ReceiveBudgetKind::Data),
            kDefaultReceiveBudgetBytes);
}

}  // namespace
}  // namespace mirel::lattis_node
