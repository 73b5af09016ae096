// The inbox on the real core over the in-memory facility: the charge a frame carries, the
// credit that lets a parked reader go on, disposal ending the connection, and a failing
// listener that must not stall its channel.
#include "core_harness.hpp"
#include "faults.hpp"
#include "inbox.hpp"
#include "mirel/lattis_ffi/receive_budget.hpp"

namespace mirel::lattis_node {
namespace {

using namespace lattis_ffi::testing;
using lattis_ffi::kMaxFrame;
using lattis_ffi::ReceiveBudget;

// Reports success on each wake, which keeps these tests off the path where a failed wake disposes
// the inbox. The counter is atomic so that wakes may come from other threads.
struct CountingWaker : InboxWaker {
  bool wake() override {
    wakes.fetch_add(1);
    return true;
  }
  std::atomic<int> wakes{0};
};

// One inbox connected through the real core to a scripted peer. Member order matters: peer and ep
// are built from net, and inbox from waker. Tests have to check conn before use, since it stays
// null when the connect fails.
struct InboxOnCore {
  std::shared_ptr<p2p::fake::FakeNetwork> net = p2p::fake::FakeNetwork::create();
  std::unique_ptr<Peer> peer = std::make_unique<Peer>(net, false);
  std::shared_ptr<lattis_ffi::LattisEndpoint> ep = bind_core(net);
  std::shared_ptr<CountingWaker> waker = std::make_shared<CountingWaker>();
  std::shared_ptr<InboxShared> inbox = InboxShared::create(waker);
  std::shared_ptr<LattisConnection> conn;

  // The connect takes three steps: begin_connect reserves the inbox and hands out the seat,
  // connect_core gets the seat's listener and attach, and settle_connect records the outcome.
  // EXPECT is used because a fatal assertion cannot return from a constructor. The default budget
  // is the smallest one, so a single full frame nearly fills the data pool.
  explicit InboxOnCore(std::optional<std::uint64_t> budget = ReceiveBudget::kMinBytes) {
    auto seat = inbox->begin_connect();
    EXPECT_TRUE(seat);
    auto c = inbox->settle_connect(connect_core(ep, peer->addr(), seat->listener, {}, budget, nullptr, seat->attach));
    EXPECT_TRUE(c) << c.error().display();
    if (c) conn = *c;
  }
  // Releases the connection before the endpoint, and both while the inbox and waker members still
  // exist. Plain member destruction would drop the fixture's inbox handle before the endpoint.
  ~InboxOnCore() {
    conn.reset();
    ep.reset();
  }
  // Drains until `n` frames were taken in all.
  bool take(std::size_t n, std::vector<InboxMessage>& got, ChargePair& charge) {
    return wait_until([&] {
      InboxBatch b = inbox->drain(true);
      charge.data += b.charge.data;
      charge.control += b.charge.control;
      for (auto& m : b.messages) got.push_back(std::move(m));
      return got.size() >= n;
    });
  }
};

TEST(InboxOnCore, TheReadersChargeReachesDrainAndCreditLetsAParkedReaderGoOn) {
  InboxOnCore c;
  ASSERT_TRUE(c.conn);
  const auto& budget = *c.conn->shared()->budget();
  auto rpc = c.peer->stream(0x11);
  auto control = c.peer->stream(0x10);
  ASSERT_TRUE(rpc && control);

  ASSERT_TRUE(control->write(frame_of(Bytes(10, 1))));
  ASSERT_TRUE(rpc->write(frame_of(Bytes(kMaxFrame, 2))));
  std::vector<InboxMessage> got;
  ChargePair charge;
  ASSERT_TRUE(c.take(2, got, charge));
  // The 10-byte control frame is charged a flat 4096, while the rpc frame is charged its size.
  EXPECT_EQ(charge, (ChargePair{kMaxFrame, 4096}));
  // Draining hands the charge to the reader but does not free the pool; that takes the credit call
  // below.
  EXPECT_EQ(budget.outstanding(ReceiveBudgetKind::Data), kMaxFrame);

  // The data pool has 256 bytes left: the next frame waits for credit.
  ASSERT_TRUE(rpc->write(frame_of(Bytes(300, 3))));
  // Without this wait the empty drain below could pass merely because the frame had not arrived
  // yet.
  ASSERT_TRUE(wait_until([&] { return budget.waiting(ReceiveBudgetKind::Data) == 1; }));
  EXPECT_TRUE(c.inbox->drain(true).messages.empty());
  ASSERT_TRUE(c.inbox->credit(kMaxFrame, 4096));
  // Only the control pool is sure to read zero here: the credit may already have let the parked
  // 300-byte frame charge the data pool again.
  EXPECT_EQ(budget.outstanding(ReceiveBudgetKind::Control), 0u);
  got.clear();
  ASSERT_TRUE(c.take(1, got, charge));
  EXPECT_EQ(got[0].bytes, Bytes(300, 3));
  EXPECT_EQ(got[0].channel, LattisChannel::Rpc);
}

TEST(InboxOnCore, DisposingEndsTheConnectionWithItsReason) {
  InboxOnCore c;
  ASSERT_TRUE(c.conn);
  c.inbox->shut("inbox disposed", false);
  auto reason = c.conn->close_reason();
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, LattisCloseReason::other("inbox disposed"));
  EXPECT_TRUE(c.inbox->drain(true).messages.empty());
}

TEST(InboxOnCore, AFailingListenerCallDoesNotKeepTheChargeAndStallTheChannel) {
  InboxOnCore c;
  ASSERT_TRUE(c.conn);
  auto rpc = c.peer->stream(0x11);
  ASSERT_TRUE(rpc);
  faults::arm(faults::Point::Listener, "on_message");
  StderrCapture err;
  // The first full frame is lost in the listener; without its charge given back the
  // second could never be granted.
  ASSERT_TRUE(rpc->write(frame_of(Bytes(kMaxFrame, 1))));
  ASSERT_TRUE(rpc->write(frame_of(Bytes(kMaxFrame, 2))));
  std::vector<InboxMessage> got;
  ChargePair charge;
  ASSERT_TRUE(c.take(1, got, charge));
  // The fill byte tells the frames apart: 2 means that the second one got through.
  EXPECT_EQ(got[0].bytes[0], 2);
  EXPECT_TRUE(err.has("[lattis-node] panic in on_message; reported as Internal\n"));
}

TEST(InboxOnCore, TheEndIsReportedAndReleasingTheConnectionIsConnectionDropped) {
  {
    InboxOnCore c;
    ASSERT_TRUE(c.conn);
    c.conn->disconnect();
    std::optional<LattisCloseReason> closed;
    // A drain hands the close over only once, so the loop has to stop at the first drain that
    // carries it; another would overwrite closed with an empty value.
    ASSERT_TRUE(wait_until([&] {
      closed = c.inbox->drain(true).closed;
      return closed.has_value();
    }));
    EXPECT_EQ(*closed, LattisCloseReason::locally_closed());
  }
  InboxOnCore c;
  ASSERT_TRUE(c.conn);
  c.conn.reset();  // the last handle: no on_closed; the listener is released
  std::optional<LattisCloseReason> closed;
  ASSERT_TRUE(wait_until([&] {
    closed = c.inbox->drain(true).closed;
    return closed.has_value();
  }));
  EXPECT_EQ(*closed, LattisCloseReason::other("connection dropped"));
}

TEST(InboxOnCore, AFailedConnectUsesTheInboxUp) {
  auto net = p2p::fake::FakeNetwork::create();
  auto ep = bind_core(net);
  auto inbox = InboxShared::create(std::make_shared<CountingWaker>());
  auto seat = inbox->begin_connect();
  ASSERT_TRUE(seat);
  auto token = lattis_ffi::LattisCancelToken::create();
  // Cancelling before the connect starts fixes the outcome, whatever the address would have led
  // to.
  token->cancel();
  lattis_ffi::LattisPeerAddr nowhere{std::string(64, 'a'), {}, {}};
  auto r = inbox->settle_connect(connect_core(ep, nowhere, seat->listener, {}, std::nullopt, token, seat->attach));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), LattisError::cancelled());
  // Settling with an error disposes the inbox, so a retry needs a new one.
  EXPECT_TRUE(inbox->is_disposed());
  EXPECT_EQ(inbox->begin_connect().error().text(), "inbox is disposed");
}

}  // namespace
}  // namespace mirel::lattis_node
