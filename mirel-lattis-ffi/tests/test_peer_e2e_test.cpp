// The core against the test peer program over loopback: what the peer sees of the core's
// channels and closes, and the core's behaviour when the peer pauses, limits streams,
// rejects 0-RTT, stops or pushes data at it.
#include <signal.h>

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "core_harness.hpp"
#include "mirel/lattis_ffi/timings.hpp"
#include "mirel/support/encoding.hpp"
#include "peer_process.hpp"

namespace mirel::lattis_ffi {
namespace {

using namespace testing;
using p2p::qtest::PeerProcess;

// Every ProgramPeer is started with this same secret, so two peers in one test differ in their
// options and not in the secret they are given.
const std::string kPeerSecret(64, 'a');

// Owns one run of the peer program and what it announced about itself. If no "ready" line comes,
// node_id and address stay empty; the constructor itself does not fail, which is why the first
// test checks node_id before dialling.
struct ProgramPeer {
  PeerProcess proc;
  std::string node_id;
  std::string address;

  explicit ProgramPeer(std::vector<std::string> options = {}) : proc(args(std::move(options))) {
    auto ready = proc.wait_line("ready ");
    if (!ready) return;
    // The line is "ready ", an id, a space and the address; the prefix is 6 characters long. For
    // "ready ID ADDR" the search from 6 finds the space at 8, so node_id is the 2 characters from
    // 6 and address is everything from 9.
    auto first = ready->find(' ', 6);
    node_id = ready->substr(6, first - 6);
    address = ready->substr(first + 1);
  }
  // Static because it runs in the initializer of proc, before any member exists. The caller's
  // options go after the fixed arguments.
  static std::vector<std::string> args(std::vector<std::string> options) {
    std::vector<std::string> a{MIREL_TEST_PEER, "--secret", kPeerSecret};
    a.insert(a.end(), options.begin(), options.end());
    return a;
  }
  LattisPeerAddr addr() const { return {node_id, {address}, {}}; }
  // The core's log lines name a peer by the first 8 characters of its id, so expected log text is
  // built from this.
  std::string label() const { return node_id.substr(0, 8); }
  bool line(const std::string& prefix) { return proc.wait_line(prefix).has_value(); }
};

// Relaying is disabled, so a dial has only the direct address from ProgramPeer::addr() to go by. A
// failed bind is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value, and yields null.
std::shared_ptr<LattisEndpoint> bind_quic() {
  LattisEndpointConfig config{client_key(), {LattisRelayMode::Kind::Disabled, {}}};
  auto bound = block_on(LattisEndpoint::bind(config));
  EXPECT_TRUE(bound) << bound.error().display();
  return bound ? *bound : nullptr;
}

TEST(TestPeer, ConnectChannelsFramesAndTheCloseThePeerSees) {
  StderrCapture err;
  ProgramPeer peer;
  ASSERT_FALSE(peer.node_id.empty());
  auto ep = bind_quic();
  auto rec = std::make_shared<Recorder>();
  auto c = connect_core(ep, peer.addr(), rec);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_TRUE(peer.line("accepted " + ep->node_id()));
  // The peer names streams by channel tag: 10 is control, 11 is rpc, 12 is streams and 13 is
  // metadata. They are not early because this dial did not ask for 0-RTT.
  EXPECT_TRUE(peer.line("stream 10 early=false"));
  EXPECT_TRUE(peer.line("stream 11 early=false"));
  EXPECT_TRUE(err.has(fmt::format("[lattis-ffi] connected to {} (selected path lan=true)\n", peer.label())));
  // Counts the echoes expected so far. Waiting for each one before the next send is what makes
  // messages().back() the answer to the frame just sent.
  std::size_t n = 0;
  for (auto ch : kAllChannels) {
    Bytes payload = text_bytes(fmt::format("to {}", channel_name(ch)));
    ASSERT_TRUE(send_on(*c, ch, payload));
    ASSERT_TRUE(rec->wait_messages(++n));
    EXPECT_EQ(rec->messages().back(), std::make_pair(ch, payload));
  }
  // The boundary case: a payload of exactly kMaxFrame bytes must still pass in both directions.
  ASSERT_TRUE(send_on(*c, LattisChannel::Rpc, Bytes(kMaxFrame, 0x2e)));
  ASSERT_TRUE(rec->wait_messages(++n));
  EXPECT_EQ(rec->messages().back().second, Bytes(kMaxFrame, 0x2e));
  (*c)->disconnect();
  EXPECT_TRUE(peer.line("closed 0 (client disconnect)"));
  // Disconnecting ends one connection and leaves the endpoint able to dial again. The second
  // connection is still open at shutdown, so the peer sees the endpoint's own reason text instead.
  auto again = connect_core(ep, peer.addr(), rec);
  ASSERT_TRUE(again);
  ep->shutdown();
  EXPECT_TRUE(peer.line("closed 0 (endpoint closed)"));
}

TEST(TestPeer, ReaderRulesOnFramesThePeerSends) {
  StderrCapture err;
  ProgramPeer peer({"--record"});
  auto ep = bind_quic();
  auto rec = std::make_shared<Recorder>();
  auto c = connect_core(ep, peer.addr(), rec, {}, ReceiveBudget::kMinBytes);
  ASSERT_TRUE(c) << c.error().display();
  ASSERT_TRUE(peer.line("stream 11 early=false"));
  // An oversized rpc request with a string id: answered locally.
  std::string head = R"({"jsonrpc":"2.0","id":"abc","method":"x")";
  // Announces 5000000 bytes, above the 4194304 limit, and begins the payload with the head. The
  // head has no closing brace, so the id in the reply has to come from incomplete JSON.
  peer.proc.send(fmt::format("frame 11 5000000 {}", support::hex_encode(text_bytes(head))));
  ASSERT_TRUE(rec->wait_messages(1));
  auto reply = rec->messages()[0].second;
  EXPECT_EQ(std::string(reply.begin(), reply.end()),
            R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32059,"message":"agent.error.message_too_large","data":{"size":5000000,"limit":4194304,"transport":"lattis-ffi"}}})");
  // An empty frame on control, charged 4096.
  peer.proc.send("frame 10 0");
  ASSERT_TRUE(rec->wait_messages(2));
  // The charge is still outstanding because nothing in this test gives credit back.
  EXPECT_EQ((*c)->shared()->budget()->outstanding(ReceiveBudgetKind::Control), 4096u);
  // The peer finishing control between frames ends its reader.
  peer.proc.send("finish 10");
  ASSERT_TRUE(err.wait_for("[lattis-ffi] stream control: read_exact(len) failed: "));
  // The send below must wait for this line: until the dead sender is pruned, the channel still
  // refers to the finished stream, and no new one would be opened.
  ASSERT_TRUE(err.wait_for("[lattis-ffi] stream control: pruned dead sender\n"));
  ASSERT_TRUE(send_on(*c, LattisChannel::Control, text_bytes("reopened")));
  EXPECT_TRUE(peer.line("stream 10 early=false"));
  EXPECT_TRUE(peer.line("frame 10 8 " + support::hex_encode(text_bytes("reopened"))));
}

TEST(TestPeer, BudgetPushesBackOnThePeerUntilCreditReturns) {
  ProgramPeer peer({"--record"});
  auto ep = bind_quic();
  auto rec = std::make_shared<Recorder>();
  auto c = connect_core(ep, peer.addr(), rec, {}, ReceiveBudget::kMinBytes);
  ASSERT_TRUE(c) << c.error().display();
  // An empty frame is enough to have the streams channel open at the peer, which needs that stream
  // before it can push frames on tag 12.
  ASSERT_TRUE(send_on(*c, LattisChannel::Streams, {}));
  ASSERT_TRUE(peer.line("stream 12 early=false"));
  const std::uint64_t frames = 400;  // 26 MB: far beyond the budget, the window and the buffers
  peer.proc.send(fmt::format("frames 12 {} 65536", frames));
  const auto& budget = *(*c)->shared()->budget();
  // One waiter means the channel's reader has read a frame's length and is held until data credit
  // comes back.
  ASSERT_TRUE(wait_until([&] { return budget.waiting(ReceiveBudgetKind::Data) == 1; }));
  // Parked: what the peer got taken stays within the budget, the receive window and its
  // send buffer (plus the frame being read).
  std::uint64_t taken = 0;
  // Adds up the byte counts after the 8-character prefix until the peer has been silent for 500
  // ms. The sum lives outside the lambda, so a further call would continue it.
  auto total_sent = [&] {
    while (auto l = peer.proc.wait_line("sent 12 ", std::chrono::milliseconds(500))) taken += std::stoull(l->substr(8));
    return taken;
  };
  auto parked = total_sent();
  // The terms are the budget, 8 MiB of receive window, 1 MiB of send buffer and one frame in
  // progress.
  EXPECT_LE(parked, ReceiveBudget::kMinBytes + (8u << 20) + (1u << 20) + kMaxFrame);
  // Each frame takes 65540 bytes on the stream, a 4-byte length and 65536 of payload, so all 400
  // would be 26216000. Staying below that shows the peer really was held back.
  EXPECT_LT(parked, frames * 65540);
  // Credit back as frames arrive: everything flows.
  rec->set_hook([weak = std::weak_ptr<ConnShared>((*c)->shared())](LattisChannel ch) {
    if (auto s = weak.lock()) (void)s->release_received(receive_charge(ch, 65536).kind, 65536);
  });
  (void)(*c)->shared()->release_received(ReceiveBudgetKind::Data, budget.outstanding(ReceiveBudgetKind::Data));
  ASSERT_TRUE(rec->wait_messages(frames + 0));
}

TEST(TestPeer, APausedPeerTimesTheWriteOutAndTheNextSendOpensANewStream) {
  Timings t;
  t.frame_write = std::chrono::milliseconds(1000);
  ScopedTimingsForTesting shorter(t);
  StderrCapture err;
  ProgramPeer peer({"--record"});
  auto ep = bind_quic();
  auto rec = std::make_shared<Recorder>();
  auto c = connect_core(ep, peer.addr(), rec);
  ASSERT_TRUE(c) << c.error().display();
  ASSERT_TRUE(send_on(*c, LattisChannel::Metadata, text_bytes("one")));
  ASSERT_TRUE(peer.line("stream 13 early=false"));
  peer.proc.send("pause 13");
  // Fill the stream's window and the send buffer until a write cannot finish.
  std::expected<void, LattisError> sent;
  // A default-constructed expected holds success, so the loop starts, and it stops at the first
  // failed send. The 20 rounds only bound the test if no write ever stalls.
  for (int i = 0; i < 20 && sent; ++i) sent = send_on(*c, LattisChannel::Metadata, Bytes(kMaxFrame, 1));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(), "send timed out");
  EXPECT_TRUE(err.has("[lattis-ffi] send on metadata failed: send timed out\n"));
  peer.proc.send("resume 13");  // reading again, the peer meets the reset
  EXPECT_TRUE(peer.line("end 13 reset 0"));
  // The timed-out write may have left part of a frame behind, so its stream cannot carry another
  // one. The channel itself survives and opens a fresh stream under the same tag.
  ASSERT_TRUE(send_on(*c, LattisChannel::Metadata, text_bytes("two")));
  EXPECT_TRUE(peer.line("stream 13 early=false"));
}

TEST(TestPeer, StreamLimits) {
  Timings t;
  t.open_stream = std::chrono::milliseconds(500);
  ScopedTimingsForTesting shorter(t);
  StderrCapture err;
  auto ep = bind_quic();
  auto rec = std::make_shared<Recorder>();
  {
    // With no stream allowed, control, the first channel opened, already fails, and that fails the
    // whole connect.
    ProgramPeer none({"--max-streams", "0"});
    auto c = connect_core(ep, none.addr(), rec);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().display(),
              "connect failed: critical channel control failed: stream failed: could not open the control channel");
  }
  // Control and rpc use up both streams, so connect succeeds. The third channel, streams, then
  // runs into the 500 ms limit during the remaining setup, so its log lines are waited for.
  ProgramPeer two({"--max-streams", "2"});
  auto c = connect_core(ep, two.addr(), rec);
  ASSERT_TRUE(c) << c.error().display();
  ASSERT_TRUE(err.wait_for("[lattis-ffi] streams: open_bi timed out after 500ms; connection unhealthy\n"));
  ASSERT_TRUE(err.wait_for(
      "[lattis-ffi] Aborting channel setup at streams: stream failed: could not open the streams channel\n"));
}

TEST(TestPeer, ZeroRttAcceptedAndRejectedAsThePeerSeesIt) {
  StderrCapture err;
  auto ep = bind_quic();
  auto rec = std::make_shared<Recorder>();
  LattisConnectOptions early;
  early.zero_rtt_early_open = true;
  {
    ProgramPeer peer;
    // 0-RTT needs a session ticket from an earlier handshake with the peer, so this first
    // connection exists to obtain one and the second is the one under test.
    auto first = connect_core(ep, peer.addr(), rec, early);
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_TRUE(send_on(*first, LattisChannel::Control, text_bytes("ticket")));
    ASSERT_TRUE(rec->wait_messages(1));
    (*first)->disconnect();
    ASSERT_TRUE(peer.line("closed 0 (client disconnect)"));  // the first connection's lines are out
    auto second = connect_core(ep, peer.addr(), rec, early);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ((*second)->zero_rtt(), ZeroRttOutcome::Accepted);
    // The resumed handshake completes on the peer's first packet, which counts as a path.
    EXPECT_EQ(err.count(fmt::format("[lattis-ffi] connected to {} (selected path lan=true)\n", peer.label())), 2u);
    // All six channels reach the peer on the resumed connection as early data (its lines
    // follow its "accepted" line): the dial's first flight waits for the tags, however long
    // the core takes to write them.
    ASSERT_TRUE(peer.line("accepted "));
    // A set, because the streams may be reported in any order. Six lines are read, so a repeated
    // tag would leave the set short and fail the comparison.
    std::set<std::string> lines;
    for (int i = 0; i < 6; ++i) {
      auto line = peer.proc.wait_line("stream ");
      ASSERT_TRUE(line);
      lines.insert(*line);
    }
    EXPECT_EQ(lines, (std::set<std::string>{"stream 10 early=true", "stream 11 early=true", "stream 12 early=true",
                                            "stream 13 early=true", "stream 14 early=true", "stream 15 early=true"}));
  }
  ProgramPeer rejecting({"--reject-0rtt"});
  auto first = connect_core(ep, rejecting.addr(), rec, early);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(send_on(*first, LattisChannel::Control, text_bytes("ticket")));
  // The recorder is shared with the accepted case above, so its message count carries on from 1.
  ASSERT_TRUE(rec->wait_messages(2));
  (*first)->disconnect();
  auto second = connect_core(ep, rejecting.addr(), rec, early);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ((*second)->zero_rtt(), ZeroRttOutcome::Rejected);
  EXPECT_TRUE(err.has("[lattis-ffi] 0-RTT rejected; channels will be opened normally\n"));
  // A rejected 0-RTT attempt must not cost the connection: the channels are opened again normally
  // and still carry messages.
  ASSERT_TRUE(send_on(*second, LattisChannel::Rpc, text_bytes("after")));
  ASSERT_TRUE(rec->wait_messages(3));
}

TEST(TestPeer, PeerCloseAndIdleTimeOut) {
  Timings t;
  t.idle_timeout = std::chrono::milliseconds(1500);
  // A third of the idle timeout, so a live peer is heard from several times before the connection
  // could count as idle.
  t.keep_alive = std::chrono::milliseconds(500);
  ScopedTimingsForTesting shorter(t);
  StderrCapture err;
  auto ep = bind_quic();
  auto rec = std::make_shared<Recorder>();
  {
    ProgramPeer peer;
    auto c = connect_core(ep, peer.addr(), rec);
    ASSERT_TRUE(c) << c.error().display();
    ASSERT_TRUE(peer.line("accepted "));
    peer.proc.send("close 7 bye");
    ASSERT_TRUE(wait_until([&] { return rec->closes().size() == 1; }));
    EXPECT_EQ(rec->closes()[0], LattisCloseReason::peer_closed(7, "bye"));
  }
  ProgramPeer stopped({"--idle-timeout-ms", "1500"});
  auto c = connect_core(ep, stopped.addr(), rec);
  ASSERT_TRUE(c) << c.error().display();
  // The handshake must be complete before the peer is frozen; otherwise the test would exercise a
  // failing dial and not an idle connection.
  ASSERT_TRUE(stopped.line("accepted "));
  ::kill(stopped.proc.pid(), SIGSTOP);
  // A stopped process sends neither a close nor an acknowledgement, so silence is all the core can
  // notice. This is the recorder's second close, after the peer's own "bye" above.
  ASSERT_TRUE(wait_until([&] { return rec->closes().size() == 2; }, std::chrono::seconds(30)));
  ::kill(stopped.proc.pid(), SIGCONT);
  EXPECT_EQ(rec->closes()[1], LattisCloseReason::timed_out());
  EXPECT_TRUE(err.has(fmt::format("[lattis-ffi] connection to {} ended: TimedOut\n", stopped.label())));
}

}  // namespace
}  // namespace mirel::lattis_ffi
