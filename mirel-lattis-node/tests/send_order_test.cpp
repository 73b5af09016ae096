// The send order: tickets per channel in call order, a turn released unrun skipped, and on
// the real core over the in-memory facility, frames leaving in the order of take_turn even
// when the sends start the other way round.
#include "send_order.hpp"

#include <algorithm>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "channel.hpp"
#include "core_harness.hpp"

namespace mirel::lattis_node {
namespace {

using namespace lattis_ffi::testing;
using lattis_ffi::LattisChannel;
using lattis_ffi::LattisError;

// Runs `turn` with a send that records `id` and then waits for `gate` (if any).
struct Log {
  std::mutex mutex;
  std::vector<int> order;
  void add(int id) {
    std::lock_guard lock(mutex);
    order.push_back(id);
  }
  std::vector<int> get() {
    std::lock_guard lock(mutex);
    return order;
  }
};

std::shared_ptr<std::atomic<bool>> spawn_turn(Turn turn, int id, std::shared_ptr<Log> log) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto body = [](Turn t, int i, std::shared_ptr<Log> l,
                 std::shared_ptr<std::atomic<bool>> d) -> asio::awaitable<void> {
    auto send = [&]() -> asio::awaitable<int> {
      l->add(i);
      co_return i;
    };
    co_await t.run(send);
    d->store(true);
  };
  asio::co_spawn(asio::make_strand(lattis_ffi::runtime().executor()), body(std::move(turn), id, log, done),
                 asio::detached);
  return done;
}

TEST(SendOrder, TurnsRunInTicketOrderWhateverOrderTheyStartAndChannelsAreIndependent) {
  SendOrder order;
  auto log = std::make_shared<Log>();
  Turn a = order.take_turn(LattisChannel::Rpc);
  Turn b = order.take_turn(LattisChannel::Rpc);
  Turn c = order.take_turn(LattisChannel::Rpc);
  Turn s = order.take_turn(LattisChannel::Streams);
  EXPECT_EQ(a.ticket(), 0u);
  EXPECT_EQ(c.ticket(), 2u);
  EXPECT_EQ(s.ticket(), 0u);
  auto c_done = spawn_turn(std::move(c), 3, log);
  auto b_done = spawn_turn(std::move(b), 2, log);
  // The streams turn is not held back by rpc's waiting turns.
  auto s_done = spawn_turn(std::move(s), 9, log);
  ASSERT_TRUE(wait_until([&] { return s_done->load(); }));
  EXPECT_FALSE(b_done->load());
  EXPECT_FALSE(c_done->load());
  auto a_done = spawn_turn(std::move(a), 1, log);
  ASSERT_TRUE(wait_until([&] { return c_done->load(); }));
  EXPECT_EQ(log->get(), (std::vector<int>{9, 1, 2, 3}));
}

TEST(SendOrder, ATurnDroppedUnrunIsSkippedWhenItsPlaceComesAndNeverBlocksTheRest) {
  SendOrder order;
  auto log = std::make_shared<Log>();
  Turn a = order.take_turn(LattisChannel::Control);
  std::optional<Turn> b = order.take_turn(LattisChannel::Control);
  std::optional<Turn> c = order.take_turn(LattisChannel::Control);
  Turn d = order.take_turn(LattisChannel::Control);
  b.reset();  // released while not served
  c.reset();
  auto d_done = spawn_turn(std::move(d), 4, log);
  auto a_done = spawn_turn(std::move(a), 1, log);
  ASSERT_TRUE(wait_until([&] { return d_done->load(); }));
  EXPECT_EQ(log->get(), (std::vector<int>{1, 4}));
  // The queue moved past every released ticket.
  Turn e = order.take_turn(LattisChannel::Control);
  EXPECT_EQ(e.ticket(), 4u);
  auto e_done = spawn_turn(std::move(e), 5, log);
  ASSERT_TRUE(wait_until([&] { return e_done->load(); }));
}

// Many turns asleep at once, started last to first, with some dropped unrun before and
// some while the others sleep: each release wakes exactly the turn it reaches, also when
// it skips over dropped tickets.
TEST(SendOrder, ManySleepingTurnsRunInTicketOrderAcrossDroppedOnes) {
  SendOrder order;
  auto log = std::make_shared<Log>();
  constexpr int kTurns = 32;
  std::vector<std::optional<Turn>> turns;
  for (int i = 0; i < kTurns; ++i) turns.emplace_back(order.take_turn(LattisChannel::Streams));
  auto dropped = [](int i) { return i % 3 == 1; };
  std::vector<int> expected;
  std::vector<std::shared_ptr<std::atomic<bool>>> done(kTurns);
  for (int i = kTurns - 1; i >= 1; --i) {
    if (dropped(i) && i < kTurns / 2) {
      turns[i].reset();
      continue;
    }
    if (!dropped(i)) done[i] = spawn_turn(std::move(*turns[i]), i, log);
  }
  // The rest of the dropped ones go while the turns behind them sleep.
  for (int i = kTurns / 2; i < kTurns; ++i) {
    if (dropped(i)) turns[i].reset();
  }
  for (int i = 0; i < kTurns; ++i) {
    if (!dropped(i)) expected.push_back(i);
  }
  EXPECT_TRUE(log->get().empty());
  done[0] = spawn_turn(std::move(*turns[0]), 0, log);
  ASSERT_TRUE(wait_until([&] { return done[expected.back()]->load(); }));
  EXPECT_EQ(log->get(), expected);
}

TEST(SendOrder, AMovedTurnIsReleasedOnceByItsLastOwner) {
  Queue q;
  auto shared = std::shared_ptr<Queue>(&q, [](Queue*) {});
  {
    Turn a(shared, q.take_ticket());
    Turn b = std::move(a);
    Turn c(shared, q.take_ticket());
    c = std::move(b);  // c's own ticket 1 is released unserved, then ticket 0 moves in
    EXPECT_EQ(q.serving(), 0u);
  }
  EXPECT_EQ(q.serving(), 2u);
}

// The core connected to a scripted peer on the in-memory network, with the peer's end of
// the rpc stream; hold_writes(true) makes the connection's writes wait.
struct RpcOnCore {
  std::shared_ptr<p2p::fake::FakeNetwork> net = p2p::fake::FakeNetwork::create();
  std::unique_ptr<Peer> peer = std::make_unique<Peer>(net, false);
  std::shared_ptr<lattis_ffi::LattisEndpoint> ep = bind_core(net);
  std::shared_ptr<Recorder> listener = std::make_shared<Recorder>();
  std::expected<std::shared_ptr<lattis_ffi::LattisConnection>, LattisError> conn =
      connect_core(ep, peer->addr(), listener);
  std::shared_ptr<PeerStream> rpc = conn ? peer->stream(0x11) : nullptr;

  void hold_writes(bool hold) {
    fake_of(*conn)->script([hold](p2p::fake::ConnectionScript& s) { s.write_hangs = hold; });
  }
};

TEST(SendOrderOnCore, FramesOfOneChannelLeaveInTurnOrderAndAFailedSendDoesNotStopTheNext) {
  RpcOnCore core;
  ASSERT_TRUE(core.conn) << core.conn.error().display();
  auto& conn = core.conn;
  auto& rpc = core.rpc;
  // Writes wait, so the core would put frames on the wire in the order the sends begin.
  core.hold_writes(true);

  SendOrder order;
  std::vector<Turn> turns;
  for (int i = 0; i < 4; ++i) turns.push_back(order.take_turn(LattisChannel::Rpc));
  auto results = std::make_shared<Log>();
  const Bytes payloads[] = {text_bytes("A"), Bytes(lattis_ffi::kMaxFrame + 1, 0), text_bytes("B"), text_bytes("C")};
  // Started last to first.
  for (int i = 3; i >= 0; --i) {
    auto body = [](Turn t, std::shared_ptr<lattis_ffi::LattisConnection> c, Bytes data, int id,
                   std::shared_ptr<Log> log) -> asio::awaitable<void> {
      auto send = [&]() { return c->send(LattisChannel::Rpc, std::move(data)); };
      auto r = co_await t.run(send);
      log->add(r ? id : -id);
    };
    asio::co_spawn(asio::make_strand(lattis_ffi::runtime().executor()),
                   body(std::move(turns[i]), *conn, payloads[i], i + 1, results), asio::detached);
  }
  core.hold_writes(false);
  EXPECT_EQ(rpc->read_frame(), text_bytes("A"));
  EXPECT_EQ(rpc->read_frame(), text_bytes("B"));
  EXPECT_EQ(rpc->read_frame(), text_bytes("C"));
  ASSERT_TRUE(wait_until([&] { return results->get().size() == 4; }));
  // Each result is logged after its turn is released, so a later send may log first: the
  // frames above show the order, the log only which sends succeeded.
  auto got = results->get();
  std::ranges::sort(got, {}, [](int v) { return v < 0 ? -v : v; });
  EXPECT_EQ(got, (std::vector<int>{1, -2, 3, 4}));
  conn->reset();
}

// A send whose Promise's future is dropped while it waits for its turn (its environment
// went away) gives its place up: the send behind it runs once the one ahead has finished.
TEST(SendOrderOnCore, ASendCancelledWhileWaitingForItsTurnNeverWritesAndDoesNotHoldTheNextBack) {
  RpcOnCore core;
  ASSERT_TRUE(core.conn) << core.conn.error().display();
  auto& conn = core.conn;
  core.hold_writes(true);

  SendOrder order;
  auto results = std::make_shared<Log>();
  struct Spawned {
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };
  auto spawn_send = [&](Turn turn, Bytes data, int id) {
    Spawned s{asio::make_strand(lattis_ffi::runtime().executor()), std::make_shared<asio::cancellation_signal>()};
    auto body = [](Turn t, std::shared_ptr<lattis_ffi::LattisConnection> c, Bytes d) -> asio::awaitable<int> {
      auto send = [&]() { return c->send(LattisChannel::Rpc, std::move(d)); };
      auto r = co_await t.run(send);
      co_return r ? 1 : -1;
    };
    asio::co_spawn(s.strand, body(std::move(turn), *conn, std::move(data)),
                   asio::bind_cancellation_slot(s.signal->slot(), [results, id](std::exception_ptr e, int r) {
                     results->add(e ? 0 : id * r);
                   }));
    return s;
  };
  auto a = spawn_send(order.take_turn(LattisChannel::Rpc), text_bytes("A"), 1);
  auto b = spawn_send(order.take_turn(LattisChannel::Rpc), text_bytes("B"), 2);
  auto c = spawn_send(order.take_turn(LattisChannel::Rpc), text_bytes("C"), 3);
  // A's write hangs; B is cancelled where it stands (waiting behind A).
  asio::post(b.strand, [sig = b.signal] { sig->emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(wait_until([&] { return results->get().size() == 1; }));
  EXPECT_EQ(results->get(), (std::vector<int>{0}));
  core.hold_writes(false);
  EXPECT_EQ(core.rpc->read_frame(), text_bytes("A"));
  EXPECT_EQ(core.rpc->read_frame(), text_bytes("C"));
  ASSERT_TRUE(wait_until([&] { return results->get().size() == 3; }));
  EXPECT_EQ(results->get(), (std::vector<int>{0, 1, 3}));
  conn->reset();
}

TEST(ParseChannel, TakesTheSixJavaScriptNamesExactlyAndNamesAnythingElse) {
  const std::pair<std::string_view, LattisChannel> good[] = {
      {"control", LattisChannel::Control},   {"rpc", LattisChannel::Rpc},
      {"streams", LattisChannel::Streams},   {"metadata", LattisChannel::Metadata},
      {"httpTunnel", LattisChannel::HttpTunnel}, {"inputReliable", LattisChannel::InputReliable},
  };
  for (auto [name, channel] : good) {
    auto parsed = parse_channel(name);
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(*parsed, channel);
  }
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"http-tunnel", "unknown channel \"http-tunnel\""},
      {"input-reliable", "unknown channel \"input-reliable\""},
      {"RPC", "unknown channel \"RPC\""},
      {" rpc", "unknown channel \" rpc\""},
      {"", "unknown channel \"\""},
  };
  for (auto [name, detail] : bad) {
    auto parsed = parse_channel(name);
    ASSERT_FALSE(parsed) << name;
    EXPECT_EQ(parsed.error(), LattisError::invalid_argument(std::string(detail)));
  }
}

}  // namespace
}  // namespace mirel::lattis_node
