/*
 * Exercises the inbox without a core: one fake counts wakes and the other records the charges
 * released and the closes requested. Events go in through the on_ calls, the first one after a
 * drain wakes the reader, and drain takes what has gathered. Charges return to the connection
 * through credit once drained, or directly when a frame is discarded. A connect has to reserve the
 * inbox before it settles as a success or a failure.
 */
#include "inbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "errors.hpp"

namespace mirel::lattis_node {
namespace {

using lattis_ffi::LattisCloseReason;

// The flood test wakes this from four threads and sleeps on cv between drains, hence the mutex and
// the notify. Setting answer to false plays a reader that can no longer be notified.
struct FakeWaker : InboxWaker {
  bool wake() override {
    std::lock_guard lock(mutex);
    ++wakes;
    cv.notify_all();
    return answer;
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t wakes = 0;
  bool answer = true;
};

struct FakeConn : ConnSide {
  std::expected<void, LattisError> release(ReceiveBudgetKind kind, std::uint64_t amount) override {
    std::lock_guard lock(mutex);
    // Recorded before the refusal check, so releases lists refused attempts too.
    releases.emplace_back(kind, amount);
    if (refuse_kind && *refuse_kind == kind) return std::unexpected(LattisError::invalid_argument("refused"));
    return {};
  }
  void close(const std::string& reason) override {
    std::lock_guard lock(mutex);
    closes.push_back(reason);
  }
  std::mutex mutex;
  std::vector<std::pair<ReceiveBudgetKind, std::uint64_t>> releases;
  std::vector<std::string> closes;
  std::optional<ReceiveBudgetKind> refuse_kind;
};

// The fake connection is handed over at creation, so charges can be released even in tests that
// never call attach().
struct InboxTest : testing::Test {
  std::shared_ptr<FakeWaker> waker = std::make_shared<FakeWaker>();
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>();
  std::shared_ptr<InboxShared> inbox = InboxShared::create(waker, conn);

  static std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t fill = 1) { return std::vector<std::uint8_t>(n, fill); }
  void attach() {
    ASSERT_TRUE(inbox->reserve_connect());
    ASSERT_TRUE(inbox->settle_success());
  }
};

TEST_F(InboxTest, TenFramesGiveOneWakeAndOneBatchInArrivalOrder) {
  for (std::uint8_t i = 0; i < 10; ++i) {
    inbox->on_message(i % 2 ? LattisChannel::Control : LattisChannel::Streams, bytes(300, i));
  }
  EXPECT_EQ(waker->wakes, 1u);
  InboxBatch b = inbox->drain(true);
  ASSERT_EQ(b.messages.size(), 10u);
  for (std::uint8_t i = 0; i < 10; ++i) EXPECT_EQ(b.messages[i].bytes[0], i);
  // Streams frames are charged their size and control frames 4096 each, whatever their length: 5 *
  // 300 = 1500 data and 5 * 4096 = 20480 control.
  EXPECT_EQ(b.charge, (ChargePair{5 * 300, 5 * 4096}));
  EXPECT_FALSE(b.closed);

  EXPECT_TRUE(inbox->drain(true).messages.empty());  // an empty drain re-arms as well
  inbox->on_message(LattisChannel::Rpc, bytes(1));
  EXPECT_EQ(waker->wakes, 2u);
}

TEST_F(InboxTest, OneWakePerDrainCycleUnderAFloodFromSeveralThreads) {
  constexpr std::uint64_t kFrames = 1'000'000;
  constexpr int kThreads = 4;
  std::vector<std::thread> feeders;
  for (int t = 0; t < kThreads; ++t) {
    feeders.emplace_back([&] {
      for (std::uint64_t i = 0; i < kFrames / kThreads; ++i) inbox->on_message(LattisChannel::Rpc, bytes(8));
    });
  }
  std::uint64_t received = 0;
  std::uint64_t drains = 0;
  std::uint64_t handled = 0;
  // Drains only after a new wake, as a real reader would, so a lost wake would leave this loop
  // waiting.
  while (received < kFrames) {
    {
      std::unique_lock lock(waker->mutex);
      waker->cv.wait(lock, [&] { return waker->wakes > handled; });
      // The count is noted before the drain. A wake that comes during the drain then still exceeds
      // handled, and the loop goes round again.
      handled = waker->wakes;
    }
    received += inbox->drain(true).messages.size();
    ++drains;
  }
  for (auto& f : feeders) f.join();
  std::lock_guard lock(waker->mutex);
  EXPECT_EQ(received, kFrames);
  // The inbox starts armed and each drain arms it once more, which allows at most one wake more
  // than there were drains.
  EXPECT_LE(waker->wakes, drains + 1);
  EXPECT_LT(waker->wakes, kFrames);
}

TEST_F(InboxTest, DatagramCapsShedTheOldestFirst) {
  // One more than the cap of 2048: datagram 0 is shed, which puts the one filled with 1 in front.
  for (int i = 0; i < 2049; ++i) inbox->on_datagram(bytes(1, static_cast<std::uint8_t>(i)));
  InboxBatch b = inbox->drain(true);
  EXPECT_EQ(b.datagrams_dropped, 1u);
  ASSERT_EQ(b.datagrams.size(), 2048u);
  EXPECT_EQ(b.datagrams.front()[0], 1);
  EXPECT_EQ(inbox->drain(true).datagrams_dropped, 0u);

  // The byte cap: 8 MiB of payload at most.
  for (int i = 0; i < 3; ++i) inbox->on_datagram(bytes(3 << 20));
  b = inbox->drain(true);
  EXPECT_EQ(b.datagrams.size(), 2u);
  EXPECT_EQ(b.datagrams_dropped, 1u);

  // A datagram larger than the cap is kept, alone.
  inbox->on_datagram(bytes(10));
  inbox->on_datagram(bytes(9 << 20));
  b = inbox->drain(true);
  ASSERT_EQ(b.datagrams.size(), 1u);
  EXPECT_EQ(b.datagrams[0].size(), 9u << 20);
  EXPECT_EQ(b.datagrams_dropped, 1u);
}

TEST_F(InboxTest, DatagramsStayQueuedWhenNotTaken) {
  for (int i = 0; i < 2050; ++i) inbox->on_datagram(bytes(1));
  // The drop count is held back along with the datagrams, so the later drain that takes them
  // reports both: 2050 - 2048 = 2 dropped.
  InboxBatch b = inbox->drain(false);
  EXPECT_TRUE(b.datagrams.empty());
  EXPECT_EQ(b.datagrams_dropped, 0u);
  b = inbox->drain(true);
  EXPECT_EQ(b.datagrams.size(), 2048u);
  EXPECT_EQ(b.datagrams_dropped, 2u);
}

TEST_F(InboxTest, TheCloseIsReportedOnceWithTheQueuedFrames) {
  attach();
  inbox->on_message(LattisChannel::Rpc, bytes(5));
  inbox->on_datagram(bytes(5));
  inbox->on_datagram(bytes(5));
  inbox->on_closed(LattisCloseReason::peer_closed(7, "bye"));
  inbox->on_closed(LattisCloseReason::timed_out());  // the first reason wins
  // Five events but a single wake, as no drain came between them.
  EXPECT_EQ(waker->wakes, 1u);
  InboxBatch b = inbox->drain(false);
  EXPECT_EQ(b.messages.size(), 1u);
  ASSERT_TRUE(b.closed);
  EXPECT_EQ(*b.closed, LattisCloseReason::peer_closed(7, "bye"));
  EXPECT_TRUE(b.datagrams.empty());
  EXPECT_EQ(b.datagrams_dropped, 2u);  // untaken datagrams are discarded with the close
  b = inbox->drain(true);
  EXPECT_FALSE(b.closed);
  EXPECT_EQ(b.datagrams_dropped, 0u);
}

TEST_F(InboxTest, AFrameAfterTheCloseOrDisposalGivesItsChargeBack) {
  inbox->on_closed(LattisCloseReason::reset());
  inbox->on_message(LattisChannel::Control, bytes(10));
  inbox->on_datagram(bytes(10));
  // Shares the fake connection with the first inbox, so the releases of both end up in one list,
  // in call order.
  auto other = InboxShared::create(waker, conn);
  other->shut("inbox disposed", false);
  other->on_message(LattisChannel::Metadata, bytes(1000));
  std::vector<std::pair<ReceiveBudgetKind, std::uint64_t>> want = {{ReceiveBudgetKind::Control, 4096},
                                                                   {ReceiveBudgetKind::Data, 1000}};
  // The frames' charges went back at once, without a drain or a credit. The datagram left no
  // entry, as datagrams carry no charge.
  EXPECT_EQ(conn->releases, want);
  EXPECT_TRUE(inbox->drain(true).messages.empty());

  // A refused release on this path shows up as a line on stderr.
  conn->refuse_kind = ReceiveBudgetKind::Data;
  testing::internal::CaptureStderr();
  other->on_message(LattisChannel::Rpc, bytes(1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[lattis-node] returning a discarded charge failed: invalid argument: refused\n");
}

TEST_F(InboxTest, CreditIsCheckedAgainstTheDrainedCharge) {
  inbox->on_message(LattisChannel::Rpc, bytes(1000));
  inbox->on_message(LattisChannel::Control, bytes(10));
  inbox->drain(true);
  // One byte too many rejects the whole credit before anything reaches the connection, hence the
  // empty releases.
  auto r = inbox->credit(1001, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "receive credit data=1001 control=0 exceeds the drained charge data=1000 control=4096");
  EXPECT_TRUE(conn->releases.empty());

  conn->refuse_kind = ReceiveBudgetKind::Data;
  r = inbox->credit(600, 4096);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "refused");
  std::vector<std::pair<ReceiveBudgetKind, std::uint64_t>> both = {{ReceiveBudgetKind::Data, 600},
                                                                   {ReceiveBudgetKind::Control, 4096}};
  EXPECT_EQ(conn->releases, both);  // the control part went back although the data part failed
  conn->refuse_kind.reset();
  // Fails because of the control part alone: 1000 data bytes are still drained, but the 4096 of
  // control were used up above.
  EXPECT_FALSE(inbox->credit(1, 1));  // the refused data stays drained; control is spent
  // The full 1000 is accepted, which shows that the refused 600 was put back.
  EXPECT_TRUE(inbox->credit(1000, 0));

  inbox->shut("inbox disposed", false);
  // The inbox is disposed, so this frame's charge is returned on arrival and never counts as
  // drained.
  inbox->on_message(LattisChannel::Rpc, bytes(1));
  EXPECT_FALSE(inbox->credit(1, 0));  // nothing drained is left; disposal does not stop credit itself
}

TEST_F(InboxTest, ShutGivesBackUndrainedChargeAndClosesOnce) {
  attach();
  inbox->on_message(LattisChannel::Rpc, bytes(300));
  inbox->shut("inbox disposed", false);
  // The second call must add neither a release nor a close.
  inbox->shut("inbox disposed", false);
  std::vector<std::pair<ReceiveBudgetKind, std::uint64_t>> want = {{ReceiveBudgetKind::Data, 300}};
  EXPECT_EQ(conn->releases, want);
  EXPECT_EQ(conn->closes, std::vector<std::string>{"inbox disposed"});
  EXPECT_TRUE(inbox->drain(true).messages.empty());
  EXPECT_TRUE(inbox->is_disposed());

  // A recorded close reason spares the connection unless the close is forced.
  auto closed = InboxShared::create(waker, conn);
  closed->on_closed(LattisCloseReason::reset());
  closed->shut("inbox disposed", false);
  closed->shut("inbox notify failed", true);
  // The first entry comes from the fixture's inbox above, which shares this fake connection. The
  // second inbox adds only the forced close.
  EXPECT_EQ(conn->closes, (std::vector<std::string>{"inbox disposed", "inbox notify failed"}));
}

TEST_F(InboxTest, AFailedWakeDisposesTheInboxAndClosesTheConnection) {
  waker->answer = false;
  testing::internal::CaptureStderr();
  inbox->on_message(LattisChannel::Rpc, bytes(1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[lattis-node] inbox notify failed; disposing the inbox and closing the connection\n");
  EXPECT_TRUE(inbox->is_disposed());
  EXPECT_EQ(conn->closes, std::vector<std::string>{"inbox notify failed"});
  // The 1-byte frame is charged 256 rather than its size, and that undrained charge goes back when
  // the inbox is disposed.
  std::vector<std::pair<ReceiveBudgetKind, std::uint64_t>> want = {{ReceiveBudgetKind::Data, 256}};
  EXPECT_EQ(conn->releases, want);
}

TEST_F(InboxTest, ListenerDropRecordsConnectionDroppedOnlyWhenAttached) {
  inbox->listener_dropped();  // not attached: nothing recorded, but the waker is gone
  inbox->on_message(LattisChannel::Rpc, bytes(1));
  // This also keeps the shared count at zero, so the one wake expected further down can only come
  // from the attached inbox.
  EXPECT_EQ(waker->wakes, 0u);
  EXPECT_FALSE(inbox->drain(true).closed);

  auto attached = InboxShared::create(waker, conn);
  ASSERT_TRUE(attached->reserve_connect());
  ASSERT_TRUE(attached->settle_success());
  attached->listener_dropped();
  EXPECT_EQ(waker->wakes, 1u);
  InboxBatch b = attached->drain(true);
  ASSERT_TRUE(b.closed);
  EXPECT_EQ(*b.closed, LattisCloseReason::other("connection dropped"));
}

TEST_F(InboxTest, ConnectReservationAndSettlement) {
  auto disposed = InboxShared::create(waker, conn);
  disposed->shut("inbox disposed", false);
  EXPECT_EQ(disposed->reserve_connect().error().text(), "inbox is disposed");

  ASSERT_TRUE(inbox->reserve_connect());
  EXPECT_EQ(inbox->reserve_connect().error().text(), "inbox already used by a connect (one inbox per connection)");
  // Disposal between reservation and settlement: the connect itself succeeded, yet settle_success
  // has to report an error.
  inbox->shut("inbox disposed", false);
  EXPECT_EQ(inbox->settle_success().error().text(), "inbox disposed during connect");

  auto failed = InboxShared::create(waker, conn);
  ASSERT_TRUE(failed->reserve_connect());
  // Events can arrive before the connect settles; a failed settlement discards them.
  failed->on_datagram(bytes(3));
  failed->settle_failure();
  EXPECT_TRUE(failed->is_disposed());
  EXPECT_TRUE(failed->drain(true).datagrams.empty());
  // This inbox is both reserved and disposed, and disposal is the error reported.
  EXPECT_EQ(failed->reserve_connect().error().text(), "inbox is disposed");
}

TEST_F(InboxTest, AFailingListenerCallLosesOnlyThatEventAndReturnsItsCharge) {
  {
    // The inner block destroys the listener before the drain, so the checks below also show that
    // what it queued outlives it.
    InboxListener listener(inbox);
    // The fault hits only the next on_message: the 500-byte frame is lost and its charge released,
    // while the 7-byte frame after it is queued normally.
    faults::arm(faults::Point::Listener, "on_message");
    testing::internal::CaptureStderr();
    listener.on_message(LattisChannel::Rpc, bytes(500));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[lattis-node] panic in on_message; reported as Internal\n");
    std::vector<std::pair<ReceiveBudgetKind, std::uint64_t>> want = {{ReceiveBudgetKind::Data, 500}};
    EXPECT_EQ(conn->releases, want);
    listener.on_message(LattisChannel::Rpc, bytes(7));
    listener.on_datagram(bytes(2));
  }
  InboxBatch b = inbox->drain(true);
  ASSERT_EQ(b.messages.size(), 1u);
  EXPECT_EQ(b.messages[0].bytes.size(), 7u);
  EXPECT_EQ(b.datagrams.size(), 1u);
}

}  // namespace
}  // namespace mirel::lattis_node
