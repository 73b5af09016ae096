/*
 * Checks the accounting that limits how many received bytes may be outstanding on a connection. A
 * frame is charged to the Data or the Control pool, the charge is committed, and release later
 * gives the bytes back so that waiting charges can go on. Copies of a ReceiveBudget share the same
 * pools, so a test can free room for a coroutine that holds its own copy. Such coroutines are run
 * to the end with block_on, or spawned when they are meant to wait. The last tests cover giving
 * credit back through an optional budget and through a weak connection handle.
 */
#include <gtest/gtest.h>

#include "mirel/lattis_ffi/receive_budget.hpp"
#include "test_support.hpp"

namespace mirel::lattis_ffi {
namespace {

using testing::block_on;
using testing::wait_until;
using K = ReceiveBudgetKind;

TEST(ReceiveCharge, Table) {
  struct Case {
    LattisChannel channel;
    std::uint64_t len;
    ReceiveCharge charge;
  };
  // Small frames are charged a minimum, 4096 for Control and 256 for Data, so even empty ones use
  // up room. Control charges also stop at 1048576, the size of the control pool: a charge of
  // 2000000 could never fit and would wait for ever.
  const Case cases[] = {
      {LattisChannel::Control, 0, {K::Control, 4096}},
      {LattisChannel::Control, 10, {K::Control, 4096}},
      {LattisChannel::Control, 5000, {K::Control, 5000}},
      {LattisChannel::Control, 2000000, {K::Control, 1048576}},
      {LattisChannel::Rpc, 0, {K::Data, 256}},
      {LattisChannel::Streams, 300, {K::Data, 300}},
      {LattisChannel::Metadata, 255, {K::Data, 256}},
      {LattisChannel::HttpTunnel, 4194304, {K::Data, 4194304}},
      {LattisChannel::InputReliable, 1, {K::Data, 256}},
  };
  for (const auto& c : cases) EXPECT_EQ(receive_charge(c.channel, c.len), c.charge) << c.len;
  EXPECT_EQ(debug_text(K::Data), "Data");
  EXPECT_EQ(debug_text(K::Control), "Control");
}

TEST(ReceiveBudget, SizeBounds) {
  // No size is a valid request that yields no budget: the call succeeds and the optional inside is
  // empty.
  EXPECT_FALSE(*ReceiveBudget::create(std::nullopt));
  // Zero does not mean unlimited. The other two values lie one byte below and one byte above the
  // allowed range.
  for (std::uint64_t bad : {0ull, 4194559ull, 67108865ull}) {
    EXPECT_EQ(ReceiveBudget::create(bad).error().display(),
              "invalid argument: receive budget " + std::to_string(bad) + " outside 4194560..=67108864 bytes");
  }
  for (std::uint64_t good : {4194560ull, 16777216ull, 67108864ull}) {
    auto b = ReceiveBudget::create(good);
    ASSERT_TRUE(b && *b);
    EXPECT_EQ((*b)->available(K::Data), good);
    // The control pool has the same size whatever was chosen for data.
    EXPECT_EQ((*b)->available(K::Control), 1048576u);
  }
}

// Takes a charge for good, as the reader does when it delivers a frame.
asio::awaitable<bool> take(ReceiveBudget budget, K kind, std::uint64_t amount) {
  // Comes back empty when the pool is closed. The budget is taken by value, so the coroutine keeps
  // its own copy while it is suspended.
  auto granted = co_await budget.acquire(kind, amount);
  if (!granted) co_return false;
  granted->commit();
  co_return true;
}

TEST(ReceiveBudget, FullDataPoolWaitsWhileControlFlows) {
  // The first star opens the result of create, the second the optional budget inside it.
  auto budget = **ReceiveBudget::create(4194560);
  EXPECT_TRUE(block_on(take(budget, K::Data, 4194304)));
  EXPECT_EQ(budget.outstanding(K::Data), 4194304u);
  // 4194560 - 4194304 leaves 256 bytes, so a charge of 300 has to wait.
  auto next = spawn(take(budget, K::Data, 300));
  EXPECT_TRUE(block_on(take(budget, K::Control, 4096)));
  // Gives the spawned task time to get through if the pool wrongly let it.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(next.is_finished());
  ASSERT_TRUE(budget.release(K::Data, 4194304));
  EXPECT_TRUE(*block_on(next.join()).value);
  EXPECT_EQ(budget.outstanding(K::Data), 300u);
  EXPECT_EQ(budget.available(K::Data), 4194560u - 300u);
}

TEST(ReceiveBudget, CreditBeyondOutstandingIsRefusedWhole) {
  auto budget = **ReceiveBudget::create(4194560);
  EXPECT_TRUE(block_on(take(budget, K::Data, 50)));
  // The refusal changes nothing: 50 bytes stay outstanding instead of dropping to 0, and the pool
  // still has 4194560 - 50 = 4194510 free.
  auto refused = budget.release(K::Data, 100);
  EXPECT_EQ(refused.error().display(), "invalid argument: receive credit 100 exceeds the 50 bytes outstanding (Data)");
  EXPECT_EQ(budget.outstanding(K::Data), 50u);
  EXPECT_EQ(budget.available(K::Data), 4194510u);
  EXPECT_EQ(budget.release(K::Control, 1).error().display(),
            "invalid argument: receive credit 1 exceeds the 0 bytes outstanding (Control)");
  EXPECT_TRUE(budget.release(K::Data, 50));
  EXPECT_EQ(budget.available(K::Data), 4194560u);
}

TEST(ReceiveBudget, ConcurrentGiveBacksNeverGoBelowZero) {
  auto budget = **ReceiveBudget::create(4194560);
  EXPECT_TRUE(block_on(take(budget, K::Data, 1000)));
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  // Four threads make 2000 attempts to return one byte, with only 1000 outstanding. The check and
  // the subtraction must be one step, or two threads could both return the last byte and the count
  // would pass 1000.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (budget.release(K::Data, 1)) accepted++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1000);
  EXPECT_EQ(budget.outstanding(K::Data), 0u);
  EXPECT_EQ(budget.available(K::Data), 4194560u);
}

TEST(ReceiveBudget, WaitersAreServedInOrder) {
  auto budget = **ReceiveBudget::create(4194560);
  EXPECT_TRUE(block_on(take(budget, K::Data, 4194560)));
  auto first = spawn(take(budget, K::Data, 4000000));
  // The second charge is started only once the first is queued, which fixes their order.
  ASSERT_TRUE(wait_until([&] { return budget.waiting(K::Data) == 1; }));
  auto second = spawn(take(budget, K::Data, 256));
  ASSERT_TRUE(wait_until([&] { return budget.waiting(K::Data) == 2; }));
  ASSERT_TRUE(budget.release(K::Data, 1000));  // enough for the second, not for the first
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(second.is_finished());
  // Now 4001000 bytes are free. The first waiter takes 4000000, and the 1000 left are enough for
  // the 256 of the second.
  ASSERT_TRUE(budget.release(K::Data, 4000000));
  EXPECT_TRUE(*block_on(first.join()).value);
  EXPECT_TRUE(*block_on(second.join()).value);
}

TEST(ReceiveBudget, ClosedPoolFailsItsWaiters) {
  auto budget = **ReceiveBudget::create(4194560);
  EXPECT_TRUE(block_on(take(budget, K::Data, 4194560)));
  auto waiting = spawn(take(budget, K::Data, 256));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  budget.close();
  EXPECT_FALSE(*block_on(waiting.join()).value);
  // The control pool had room, so this fails only because closing covers both pools.
  EXPECT_FALSE(block_on(take(budget, K::Control, 4096)));
  // Credit given back afterwards is still subtracted.
  EXPECT_TRUE(budget.release(K::Data, 4194560));
  EXPECT_EQ(budget.outstanding(K::Data), 0u);
}

// Returns 0 for a committed charge, 1 for a retired wait and 2 for a closed budget. Holding the
// shared pointer in the coroutine keeps the signal alive during the wait.
asio::awaitable<int> charge_or_retire(ReceiveBudget budget, std::uint64_t amount, std::shared_ptr<Notify> retire) {
  auto wait = co_await budget.acquire_unless_retired(K::Data, amount, *retire);
  if (auto* granted = std::get_if<ReceiveBudget::Granted>(&wait)) {
    granted->commit();
    co_return 0;
  }
  co_return std::holds_alternative<ReceiveBudget::Retired>(wait) ? 1 : 2;
}

TEST(ReceiveBudget, ReaderWaitChargeWinsRetireEndsAWaitClosedStops) {
  auto budget = **ReceiveBudget::create(4194560);
  auto retire = std::make_shared<Notify>();
  retire->notify_one();  // pending, but the pool has room: the charge wins
  EXPECT_EQ(block_on(charge_or_retire(budget, 4194304, retire)), 0);
  // Only 256 bytes are free. The signal is still there because the charge before it did not use it
  // up.
  EXPECT_EQ(block_on(charge_or_retire(budget, 1000, retire)), 1);  // no room: the pending signal ends it
  ASSERT_TRUE(budget.release(K::Data, 4194304));
  EXPECT_EQ(budget.available(K::Data), 4194560u);  // the retired wait took nothing

  // The signal was used up by the retired wait, so the next charge that finds no room really
  // waits. It gets its 500 out of the 1000 released and leaves 500, too few for the 600 asked for
  // after it.
  EXPECT_EQ(block_on(charge_or_retire(budget, 4194560, retire)), 0);
  auto waiting = spawn(charge_or_retire(budget, 500, retire));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(budget.release(K::Data, 1000));
  EXPECT_EQ(*block_on(waiting.join()).value, 0);

  auto parked = spawn(charge_or_retire(budget, 600, retire));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  budget.close();
  EXPECT_EQ(*block_on(parked.join()).value, 2);
}

// Without a budget even a credit of zero is an error. With one, zero is accepted while 1 is
// refused, as nothing is outstanding.
TEST(ReleaseReceived, NeedsABudgetAndIgnoresZero) {
  std::optional<ReceiveBudget> none;
  EXPECT_EQ(release_received(none, K::Data, 0).error().display(),
            "invalid argument: connection has no receive budget");
  auto some = *ReceiveBudget::create(4194560);
  EXPECT_TRUE(release_received(some, K::Data, 0));
  EXPECT_FALSE(release_received(some, K::Data, 1));
}

struct RecordingTarget : WeakConnectionTarget {
  std::expected<void, LattisError> release_received(ReceiveBudgetKind kind, std::uint64_t bytes) override {
    released.emplace_back(kind, bytes);
    // Returns an error so that the test can tell a forwarded result from a plain success made up
    // by the weak handle.
    return std::unexpected(LattisError::invalid_argument("forwarded"));
  }
  bool finish(LattisCloseReason reason, bool notify, std::optional<std::string> text) override {
    finished.push_back({std::move(reason), notify, std::move(text)});
    return true;
  }
  struct Finish {
    LattisCloseReason reason;
    bool notify;
    std::optional<std::string> text;
  };
  std::vector<std::pair<ReceiveBudgetKind, std::uint64_t>> released;
  std::vector<Finish> finished;
};

TEST(LattisConnectionWeak, ForwardsWhileAliveAndIsHarmlessAfter) {
  auto target = std::make_shared<RecordingTarget>();
  // The handle does not own the target, so the reset below destroys it.
  LattisConnectionWeak weak{std::weak_ptr<WeakConnectionTarget>(target)};
  EXPECT_EQ(weak.release_received(K::Control, 7).error(), LattisError::invalid_argument("forwarded"));
  weak.close("inbox disposed");
  ASSERT_EQ(target->finished.size(), 1u);
  // The caller's text becomes the close reason, while the separate text argument is the fixed
  // "client closed".
  EXPECT_EQ(target->finished[0].reason, LattisCloseReason::other("inbox disposed"));
  EXPECT_TRUE(target->finished[0].notify);
  EXPECT_EQ(target->finished[0].text, "client closed");
  target.reset();
  // With the target gone, late credit counts as success even though nothing is outstanding. A
  // handle that never had a target behaves the same.
  EXPECT_TRUE(weak.release_received(K::Data, 100));
  weak.close("again");  // nothing to close
  LattisConnectionWeak empty;
  EXPECT_TRUE(empty.release_received(K::Data, 1));
}

}  // namespace
}  // namespace mirel::lattis_ffi
