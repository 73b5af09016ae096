// Connections over the in-memory facility: connect, frames on every channel, the reader's
// rules for what the peer sends, the receive budget, channel failures and how a
// connection ends.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "core_harness.hpp"
#include "mirel/lattis_ffi/endpoint_shared.hpp"
#include "mirel/lattis_ffi/frame_reader.hpp"
#include "mirel/lattis_ffi/timings.hpp"

namespace mirel::lattis_ffi {
namespace {

using namespace testing;

// A core endpoint connected to a peer on a private in-memory network, with a recorder as listener.
// Tests must check conn before use, since a failed connect leaves it null.
struct Connected {
  std::shared_ptr<p2p::fake::FakeNetwork> net = p2p::fake::FakeNetwork::create();
  std::unique_ptr<Peer> peer;
  std::shared_ptr<LattisEndpoint> ep;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<LattisConnection> conn;

  // With echo off the peer reads just the tag byte of a stream and leaves the rest for the test.
  // The check is an EXPECT because gtest's ASSERT macros return from the function and can't be
  // used in a constructor.
  explicit Connected(bool echo = true, std::optional<std::uint64_t> budget = std::nullopt) {
    peer = std::make_unique<Peer>(net, echo);
    ep = bind_core(net);
    auto c = connect_core(ep, peer->addr(), rec, {}, budget);
    EXPECT_TRUE(c) << c.error().display();
    if (c) conn = *c;
  }
  ~Connected() {
    // The connection goes before its endpoint, and both go while the peer and the network are
    // still alive.
    conn.reset();
    ep.reset();
  }
  // The short form of the peer's id, as the log lines print it. It is read from the peer, so it
  // still works after conn has been reset.
  std::string label() const { return peer->endpoint()->node_id().short_label(); }
};

TEST(Connect, OpensTheCriticalChannelsThenAllAndFramesRoundTripExactly) {
  StderrCapture err;
  Connected c;
  ASSERT_TRUE(c.conn);
  // The "connected" line follows control and rpc alone; the other four channels may still be
  // opening then. Waiting for this line makes the text snapshot below complete.
  ASSERT_TRUE(err.wait_for("[lattis-ffi] All channels open\n"));
  auto text = err.text();
  auto created = fmt::format("[lattis-ffi] Endpoint created (node_id={})\n", c.ep->node_id());
  EXPECT_NE(text.find(created), std::string::npos);
  auto control = text.find("[lattis-ffi] Channel 'control' opened (tag=0x10)\n");
  auto rpc = text.find("[lattis-ffi] Channel 'rpc' opened (tag=0x11)\n");
  auto connected = text.find(fmt::format("[lattis-ffi] connected to {} (selected path lan=true)\n", c.label()));
  ASSERT_NE(control, std::string::npos);
  ASSERT_NE(connected, std::string::npos);
  EXPECT_LT(control, rpc);
  EXPECT_LT(rpc, connected);
  // These four are checked for presence and not for order, unlike control and rpc above.
  for (auto name : {"streams", "metadata", "http-tunnel", "input-reliable"}) {
    EXPECT_TRUE(err.has(fmt::format("Channel '{}' opened (tag=0x", name)));
  }
  EXPECT_EQ(c.conn->remote_node_id(), c.peer->endpoint()->node_id().to_string());
  EXPECT_EQ(c.conn->zero_rtt(), ZeroRttOutcome::Unavailable);
  EXPECT_FALSE(c.conn->early_open());
  EXPECT_TRUE(c.conn->is_lan());
  EXPECT_TRUE(c.conn->is_direct());

  // Every channel, one stream each, tagged with its byte; frames come back exactly.
  std::size_t expected = 0;
  for (auto ch : kAllChannels) {
    Bytes payload = text_bytes(fmt::format("hello {}", channel_name(ch)));
    ASSERT_TRUE(send_on(c.conn, ch, payload));
    // Waiting for the echo before the next send keeps one frame in flight, so back() is the reply
    // to this very payload.
    ASSERT_TRUE(c.rec->wait_messages(++expected));
    EXPECT_EQ(c.rec->messages().back(), std::make_pair(ch, payload));
  }
  auto tags = c.peer->tags();
  // The peer handles its streams in separate tasks, so the order in which tags are recorded isn't
  // fixed.
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<std::uint8_t>{0x10, 0x11, 0x12, 0x13, 0x14, 0x15}));

  // Empty and full-size frames; one byte over is refused before anything is written.
  ASSERT_TRUE(send_on(c.conn, LattisChannel::Rpc, {}));
  ASSERT_TRUE(c.rec->wait_messages(++expected));
  EXPECT_TRUE(c.rec->messages().back().second.empty());
  Bytes full(kMaxFrame);
  // Multiplying by 7 runs through all 256 byte values before repeating, so a chunk lost or shifted
  // by anything but a multiple of 256 bytes changes the comparison.
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(send_on(c.conn, LattisChannel::Streams, full));
  ASSERT_TRUE(c.rec->wait_messages(++expected));
  EXPECT_EQ(c.rec->messages().back().second, full);
  auto too_big = send_on(c.conn, LattisChannel::Metadata, Bytes(kMaxFrame + 1));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), LattisError::message_too_large(4194305, 4194304));
  EXPECT_EQ(too_big.error().display(), "message of 4194305 bytes exceeds the 4194304-byte limit");
  // Still one stream per channel: the repeated sends reused theirs, and the refused one opened
  // nothing.
  EXPECT_EQ(c.peer->streams().size(), 6u);
}

TEST(Send, FramesAreLengthPrefixedOnTheWire) {
  // No echo, so after the tag byte the peer leaves the stream unread and the raw reads below start
  // at the first length prefix.
  Connected c(false);
  ASSERT_TRUE(c.conn);
  ASSERT_TRUE(send_on(c.conn, LattisChannel::Streams, {}));
  ASSERT_TRUE(send_on(c.conn, LattisChannel::Streams, Bytes(kMaxFrame, 1)));
  auto s = c.peer->stream(0x12);
  ASSERT_TRUE(s);
  // Read raw: 00 00 00 00, then 00 00 40 00 and the payload.
  auto raw = [](PeerStream* st, std::size_t n) -> asio::awaitable<Bytes> {
    Bytes b(n);
    auto r = co_await st->recv->read_exact(b);
    // A failed read becomes an empty result, which can't equal any of the expected values.
    if (!r) b.clear();
    co_return b;
  };
  EXPECT_EQ(block_on(raw(s.get(), 4)), (Bytes{0, 0, 0, 0}));
  // The length is little-endian: 4194304 is 0x00400000, so its bytes are 00 00 40 00.
  EXPECT_EQ(block_on(raw(s.get(), 4)), (Bytes{0x00, 0x00, 0x40, 0x00}));
  EXPECT_EQ(block_on(raw(s.get(), kMaxFrame)), Bytes(kMaxFrame, 1));
}

// The reader's table: what the peer sends on a channel and what the listener sees.
TEST(Reader, FramesFromThePeer) {
  StderrCapture err;
  // The smallest budget is used, and the listener never gives bytes back by itself; the test
  // releases what it has checked.
  Connected c(false, ReceiveBudget::kMinBytes);
  ASSERT_TRUE(c.conn);
  auto rpc = c.peer->stream(0x11);
  auto control = c.peer->stream(0x10);
  ASSERT_TRUE(rpc && control);
  const auto& budget = *c.conn->shared()->budget();

  // Length 0 is an empty frame, charged the smallest amount of its pool.
  ASSERT_TRUE(rpc->write(frame_of({})));
  ASSERT_TRUE(control->write(frame_of({})));
  ASSERT_TRUE(c.rec->wait_messages(2));
  // The rpc frame is charged to the data pool and the control frame to the control pool. An empty
  // frame still costs 256 and 4096 bytes, and those stay outstanding until released.
  EXPECT_EQ(budget.outstanding(ReceiveBudgetKind::Data), 256u);
  EXPECT_EQ(budget.outstanding(ReceiveBudgetKind::Control), 4096u);
  ASSERT_TRUE(c.conn->shared()->release_received(ReceiveBudgetKind::Data, 256));
  ASSERT_TRUE(c.conn->shared()->release_received(ReceiveBudgetKind::Control, 4096));

  // An oversized rpc request is drained and answered locally, the channel stays open.
  auto oversized = [](std::string_view head, std::size_t size) {
    // Spaces after the JSON head bring the payload to the wanted size, so the head is what the
    // reader finds at the start of the frame.
    Bytes payload(size, ' ');
    std::copy(head.begin(), head.end(), payload.begin());
    return frame_of(payload);
  };
  // 5000000 is over the 4194304-byte frame limit but below the 64 MiB at which rpc gives up on the
  // channel. The caller hears of it as an ordinary rpc message carrying the request's id.
  ASSERT_TRUE(rpc->write(oversized(R"({"jsonrpc":"2.0","id":"abc","method":"x"})", 5000000)));
  ASSERT_TRUE(c.rec->wait_messages(3));
  auto reply = c.rec->messages().back();
  EXPECT_EQ(reply.first, LattisChannel::Rpc);
  std::string expected_reply =
      R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32059,"message":"agent.error.message_too_large","data":{"size":5000000,"limit":4194304,"transport":"lattis-ffi"}}})";
  EXPECT_EQ(std::string(reply.second.begin(), reply.second.end()), expected_reply);

  // The id is copied raw, escapes and all.
  ASSERT_TRUE(rpc->write(oversized(R"({"jsonrpc":"2.0","id":"a\"b","method":"x"})", 4194305)));
  ASSERT_TRUE(c.rec->wait_messages(4));
  auto escaped = c.rec->messages().back().second;
  EXPECT_TRUE(std::string(escaped.begin(), escaped.end()).starts_with(R"({"jsonrpc":"2.0","id":"a\"b","error":)"));

  // Method first: not the request prefix, skipped without delivery; the channel stays.
  ASSERT_TRUE(rpc->write(oversized(R"({"method":"x","jsonrpc":"2.0","id":"abc"})", 5000000)));
  ASSERT_TRUE(err.wait_for("[lattis-ffi] stream rpc: oversized frame 5000000 bytes (max 4194304) skipped\n"));
  ASSERT_TRUE(rpc->write(frame_of(text_bytes("after"))));
  ASSERT_TRUE(c.rec->wait_messages(5));
  EXPECT_EQ(c.rec->messages().back().second, text_bytes("after"));
  // Five messages in all shows that the skipped frame produced no delivery and no local reply.
  EXPECT_EQ(c.rec->messages().size(), 5u);

  // Over 64 MiB on rpc closes the channel; the connection stays and the next send opens a
  // new stream with the same tag.
  ASSERT_TRUE(rpc->write({0x80, 0x1D, 0x2C, 0x04}));  // 70000000
  ASSERT_TRUE(err.wait_for(
      "[lattis-ffi] stream rpc: oversized frame 70000000 bytes (max 4194304); channel closed\n"));
  // The send below must come after the prune, or it could still pick the sender of the closed
  // stream.
  ASSERT_TRUE(err.wait_for("[lattis-ffi] stream rpc: pruned dead sender\n"));
  EXPECT_FALSE(c.conn->close_reason());
  ASSERT_TRUE(send_on(c.conn, LattisChannel::Rpc, text_bytes("again")));
  // Index 1 is the second stream tagged 0x11, so the frame can't have come through the old one.
  auto rpc2 = c.peer->stream(0x11, 1);
  ASSERT_TRUE(rpc2);
  EXPECT_EQ(rpc2->read_frame(), text_bytes("again"));

  // 5000000 on streams closes that channel only.
  ASSERT_TRUE(send_on(c.conn, LattisChannel::Streams, {}));
  auto streams = c.peer->stream(0x12);
  // The same size that rpc drained and answered above; here the prefix 0x004C4B40 alone is enough
  // to close the channel.
  ASSERT_TRUE(streams->write({0x40, 0x4B, 0x4C, 0x00}));  // 5000000
  ASSERT_TRUE(err.wait_for(
      "[lattis-ffi] stream streams: oversized frame 5000000 bytes (max 4194304); channel closed\n"));
  EXPECT_FALSE(c.conn->close_reason());

  // The peer finishing between frames ends the reader at its length read.
  ASSERT_TRUE(control->send->finish());
  ASSERT_TRUE(err.wait_for("[lattis-ffi] stream control: read_exact(len) failed: "));
  ASSERT_TRUE(err.wait_for("[lattis-ffi] stream control: pruned dead sender\n"));
  ASSERT_TRUE(send_on(c.conn, LattisChannel::Control, text_bytes("new control")));
  EXPECT_EQ(c.peer->stream(0x10, 1)->read_frame(), text_bytes("new control"));
}

TEST(ReadFrame, TooLargeReplyHasTheExactBytes) {
  // The raw literal holds four characters, the backslash included. The reply must place them
  // between the quotes unchanged; escaping them again would alter the id.
  Bytes id = text_bytes(R"(a\"b)");
  auto reply = too_large_reply(id, 5000000, 4194304);
  EXPECT_EQ(std::string(reply.begin(), reply.end()),
            R"({"jsonrpc":"2.0","id":"a\"b","error":{"code":-32059,"message":"agent.error.message_too_large","data":{"size":5000000,"limit":4194304,"transport":"lattis-ffi"}}})");
}

TEST(Budget, AFullFrameParksTheNextDataFrameWhileControlFlows) {
  Connected c(false, ReceiveBudget::kMinBytes);
  ASSERT_TRUE(c.conn);
  auto streams_ok = send_on(c.conn, LattisChannel::Streams, {});
  ASSERT_TRUE(streams_ok);
  auto data = c.peer->stream(0x12);
  auto control = c.peer->stream(0x10);
  const auto& budget = *c.conn->shared()->budget();
  // One full frame takes so much of the smallest data pool that not even 300 bytes more fit until
  // it is released.
  ASSERT_TRUE(data->write(frame_of(Bytes(kMaxFrame, 3))));
  ASSERT_TRUE(c.rec->wait_messages(1));
  ASSERT_TRUE(data->write(frame_of(Bytes(300, 4))));
  // Once the data reader is counted as waiting, the second frame is known to be parked, and a
  // control frame arriving now proves that the pools are separate.
  ASSERT_TRUE(wait_until([&] { return budget.waiting(ReceiveBudgetKind::Data) == 1; }));
  ASSERT_TRUE(control->write(frame_of(text_bytes("ctl"))));
  ASSERT_TRUE(c.rec->wait_messages(2));
  EXPECT_EQ(c.rec->messages()[1], std::make_pair(LattisChannel::Control, text_bytes("ctl")));
  // The control frame is the second message and the 300-byte frame is still held back.
  EXPECT_EQ(c.rec->messages().size(), 2u);
  // The recorder doesn't release anything, so the test stands in for a listener that has finished
  // with the full frame. That makes room for the parked one.
  ASSERT_TRUE(c.conn->shared()->release_received(ReceiveBudgetKind::Data, kMaxFrame));
  ASSERT_TRUE(c.rec->wait_messages(3));
  EXPECT_EQ(c.rec->messages()[2], std::make_pair(LattisChannel::Streams, Bytes(300, 4)));
}

TEST(Channels, WriteTimeoutResetsAndTheNextSendOpensANewStream) {
  Timings t;
  t.frame_write = std::chrono::milliseconds(300);
  // Declared before the connection and so destroyed after it: the short limit stays in force for
  // the connection's whole life, and the earlier timings return when the test ends.
  ScopedTimingsForTesting shorter(t);
  StderrCapture err;
  Connected c(false);
  ASSERT_TRUE(c.conn);
  ASSERT_TRUE(send_on(c.conn, LattisChannel::Metadata, text_bytes("one")));
  auto first = c.peer->stream(0x13);
  // The write now hangs, so it is the 300 ms limit that ends the send. The script is undone below,
  // before "three" is sent, or that send would hang as well.
  fake_of(c.conn)->script([](auto& s) { s.write_hangs = true; });
  auto timed_out = send_on(c.conn, LattisChannel::Metadata, text_bytes("two"));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().display(), "send timed out");
  EXPECT_TRUE(err.has("[lattis-ffi] send on metadata failed: send timed out\n"));
  fake_of(c.conn)->script([](auto& s) { s.write_hangs = false; });
  // The peer sees the stream reset (data not yet read may be discarded with it).
  auto got = first->read_frame();
  // Either outcome is allowed for "one", but after it the stream must fail: no part of "two" may
  // come through as a frame.
  if (got) {
    EXPECT_EQ(*got, text_bytes("one"));
    EXPECT_FALSE(first->read_frame());
  }
  ASSERT_TRUE(send_on(c.conn, LattisChannel::Metadata, text_bytes("three")));
  // A second stream tagged 0x13 shows that the reset one was not reused.
  auto second = c.peer->stream(0x13, 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->read_frame(), text_bytes("three"));
}

TEST(Channels, ConcurrentOpensWriteOneTagByte) {
  Connected c(false);
  ASSERT_TRUE(c.conn);
  auto both = [](std::shared_ptr<LattisConnection> conn) -> asio::awaitable<bool> {
    auto a = conn->open_channel(LattisChannel::HttpTunnel);
    auto b = conn->open_channel(LattisChannel::HttpTunnel);
    auto ra = co_await std::move(a);
    auto rb = co_await std::move(b);
    co_return ra.has_value() && rb.has_value();
  };
  // The core also opens the remaining channels by itself after connecting, so these two requests
  // may meet that open too. Both must succeed, whoever made the stream.
  EXPECT_TRUE(block_on(both(c.conn)));
  // The peer records a stream after reading its tag, so waiting for six gives all channels time to
  // show up before the tags are counted.
  ASSERT_TRUE(wait_until([&] { return c.peer->streams().size() >= 6; }));
  auto tags = c.peer->tags();
  EXPECT_EQ(std::count(tags.begin(), tags.end(), 0x14), 1);
}

TEST(Channels, AFailingOpenIsStreamFailedAndTheOpenerStops) {
  Timings t;
  t.open_stream = std::chrono::milliseconds(300);
  ScopedTimingsForTesting shorter(t);
  StderrCapture err;
  auto net = p2p::fake::FakeNetwork::create();
  Peer peer(net, false);
  auto ep = bind_core(net);
  auto rec = std::make_shared<Recorder>();
  {
    // A peer that allows no stream: the connect fails at control.
    Peer closed_peer(net, false, 0, 10);
    auto refused = connect_core(ep, closed_peer.addr(), rec);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "connect failed: critical channel control failed: stream failed: could not open the control channel");
    // The 300ms in the line is the shortened open_stream limit, and the opening of control is
    // where the connect gives up.
    EXPECT_TRUE(err.has("[lattis-ffi] control: open_bi timed out after 300ms; connection unhealthy\n"));
  }
  auto c = connect_core(ep, peer.addr(), rec);
  ASSERT_TRUE(c);
  // Later opens hang: the 5 s limit (shortened) gives StreamFailed and the line.
  ASSERT_TRUE(err.wait_for("[lattis-ffi] All channels open\n"));
  // Scripted after the opener has finished; earlier, its own opens would have hung and ended up in
  // the log.
  fake_of(*c)->script([](auto& s) { s.open_bi_hangs = true; });
  // Succeeds although open_bi hangs, because an open channel needs no new stream. The prune that
  // follows removes the sender for 0x12, which forces the next open to ask the transport.
  ASSERT_TRUE(block_on((*c)->shared()->open_channel(LattisChannel::Streams)));  // already open
  (*c)->shared()->prune(0x12, std::get<1>((*c)->shared()->lookup_sender(0x12)), false);
  auto failed = block_on((*c)->open_channel(LattisChannel::Streams));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "stream failed: could not open the streams channel");
  EXPECT_TRUE(err.has("[lattis-ffi] streams: open_bi timed out after 300ms; connection unhealthy\n"));
  // From hanging to failing at once: the caller still gets an error, but the log names the
  // transport's error instead of a timeout.
  fake_of(*c)->script([](auto& s) {
    s.open_bi_hangs = false;
    s.open_bi_error = p2p::ConnectionError::transport_error(1, "no streams");
  });
  auto errored = block_on((*c)->open_channel(LattisChannel::Streams));
  ASSERT_FALSE(errored);
  EXPECT_TRUE(err.has("[lattis-ffi] streams: open_bi error: "));
}

TEST(Finish, DisconnectTwiceNotifiesOnceAndQueriesAnswerAfterTheEnd) {
  StderrCapture err;
  Connected c;
  ASSERT_TRUE(c.conn);
  c.conn->disconnect();
  c.conn->disconnect();
  // The listener is told from another task, so the close is waited for and not expected right
  // after disconnect().
  ASSERT_TRUE(wait_until([&] { return c.rec->closes().size() == 1; }));
  EXPECT_EQ(c.rec->closes()[0], LattisCloseReason::locally_closed());
  EXPECT_EQ(err.count(fmt::format("[lattis-ffi] connection to {} ended: LocallyClosed\n", c.label())), 1u);
  EXPECT_EQ(c.conn->close_reason(), LattisCloseReason::locally_closed());
  // Both were true while connected; once ended there is no path to describe, while the remote id
  // below still answers.
  EXPECT_FALSE(c.conn->is_lan());
  EXPECT_FALSE(c.conn->is_direct());
  EXPECT_EQ(c.conn->remote_node_id(), c.peer->endpoint()->node_id().to_string());
  auto sent = send_on(c.conn, LattisChannel::Rpc, text_bytes("late"));
  EXPECT_EQ(sent.error(), LattisError::connection_closed(LattisCloseReason::locally_closed()));
  auto dg = c.conn->send_datagram(text_bytes("late"));
  EXPECT_EQ(dg.error(), LattisError::connection_closed(LattisCloseReason::locally_closed()));
  auto peer_side = c.peer->connection();
  auto reason = block_on(peer_side->closed());
  // The peer sees application code 0 with the text "client disconnect".
  EXPECT_EQ(reason, p2p::ConnectionError::application_closed(0, text_bytes("client disconnect")));
  // A second on_closed would come late if at all, so it gets 50 ms to arrive before the count is
  // checked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(c.rec->closes().size(), 1u);
}

// One row per way to end a connection. The reason is what the core records and logs; heard is what
// the listener gets, and peer_text is what the other side reads. They differ on purpose: a dropped
// handle records LocallyClosed but tells its listener nothing, and a peer that closed the
// connection itself has no text to check.
TEST(Finish, CausesAndWhatTheListenerAndThePeerSee) {
  struct Case {
    const char* name;
    std::function<void(Connected&)> end;
    std::optional<LattisCloseReason> heard;  // on_closed, or none
    std::optional<std::string> peer_text;    // the close reason the peer sees
    LattisCloseReason reason;
  };
  const Case cases[] = {
      {"weak close", [](Connected& c) { LattisConnectionWeak(c.conn->shared()).close("inbox gone"); },
       LattisCloseReason::other("inbox gone"), "client closed", LattisCloseReason::other("inbox gone")},
      {"drop", [](Connected& c) { c.conn.reset(); }, std::nullopt, "client dropped", LattisCloseReason::locally_closed()},
      {"peer close",
       [](Connected& c) {
         Bytes bye = text_bytes("bye");
         c.peer->connection()->close(7, bye);
       },
       LattisCloseReason::peer_closed(7, "bye"), std::nullopt, LattisCloseReason::peer_closed(7, "bye")},
      {"failing task",
       [](Connected& c) {
         auto boom = []() -> asio::awaitable<void> {
           throw std::runtime_error("boom");
           // Not reached, but its presence makes the lambda a coroutine. Without it the exception
           // would be thrown by the call boom() itself instead of inside the supervised task.
           co_return;
         };
         c.conn->shared()->spawn_supervised("test task", boom());
       },
       LattisCloseReason::other("internal: test task panicked"), "internal error",
       LattisCloseReason::other("internal: test task panicked")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    StderrCapture err;
    Connected c;
    ASSERT_TRUE(c.conn);
    // Both are fetched before the end is caused, because the "drop" row empties c.conn and the
    // checks below still need the shared state.
    auto peer_side = c.peer->connection();
    auto shared = c.conn->shared();
    k.end(c);
    ASSERT_TRUE(err.wait_for(fmt::format("[lattis-ffi] connection to {} ended: {}\n", c.label(), k.reason.debug())))
        << err.text();
    EXPECT_EQ(shared->terminal(), k.reason);
    if (k.heard) {
      ASSERT_TRUE(wait_until([&] { return c.rec->closes().size() == 1; }));
      EXPECT_EQ(c.rec->closes()[0], *k.heard);
    } else {
      // The absence of a call can't be waited for, so a late on_closed gets a short time to show
      // up.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_TRUE(c.rec->closes().empty());
    }
    if (k.peer_text) {
      auto seen = block_on(peer_side->closed());
      EXPECT_EQ(seen, p2p::ConnectionError::application_closed(0, text_bytes(*k.peer_text)));
    }
    if (std::string(k.name) == "failing task") {
      EXPECT_TRUE(err.has("[lattis-ffi] test task panicked; ending the connection\n"));
    }
  }
}

TEST(Finish, PeerCloseIsTheCloseReasonBeforeTheWatcherRuns) {
  StderrCapture err;
  Connected c;
  ASSERT_TRUE(c.conn);
  // The channel opener ends the connection too when it meets the close, so let it finish first.
  ASSERT_TRUE(err.wait_for("[lattis-ffi] All channels open\n"));
  // Stop the close watcher from running by ending the tasks first; the transport's own
  // reason still answers. An abort reaches a supervised task's body only once its
  // supervisor has unwound, so wait until every task has let go of the shared state and
  // the connection handle holds the only reference.
  c.conn->shared()->tasks().abort_all();
  // Reaching one reference means no task is left that could notice the close and record it.
  ASSERT_TRUE(wait_until([&] { return c.conn->shared().use_count() == 1; }));
  Bytes bye = text_bytes("bye");
  c.peer->connection()->close(7, bye);
  ASSERT_TRUE(wait_until([&] { return c.conn->close_reason().has_value(); }));
  EXPECT_EQ(c.conn->close_reason(), LattisCloseReason::peer_closed(7, "bye"));
  // The reason above came from the transport: the core has recorded no end of its own.
  EXPECT_FALSE(c.conn->shared()->terminal());
}

TEST(Finish, AListenerCallingBackFromOnMessageDoesNotDeadlock) {
  Connected c;
  ASSERT_TRUE(c.conn);
  // The recorder keeps the hook, so a strong pointer here would keep the connection alive after
  // the fixture has reset conn.
  std::weak_ptr<LattisConnection> weak = c.conn;
  c.rec->set_hook([weak](LattisChannel) {
    if (auto conn = weak.lock()) {
      (void)conn->shared()->release_received(ReceiveBudgetKind::Data, 0);
      conn->disconnect();
    }
  });
  // The echoed frame triggers on_message, and the hook then calls back into the connection from
  // within that delivery. Were a lock held across the listener call, the close below might never
  // arrive.
  ASSERT_TRUE(send_on(c.conn, LattisChannel::Rpc, text_bytes("x")));
  ASSERT_TRUE(wait_until([&] { return c.rec->closes().size() == 1; }));
}

TEST(Datagrams, BothWaysAndTheirErrors) {
  Connected c;
  ASSERT_TRUE(c.conn);
  ASSERT_TRUE(c.conn->send_datagram(text_bytes("ping")));
  ASSERT_TRUE(wait_until([&] { return !c.peer->datagrams().empty(); }));
  EXPECT_EQ(c.peer->datagrams()[0], text_bytes("ping"));
  ASSERT_TRUE(c.peer->connection()->send_datagram(text_bytes("pong")));
  ASSERT_TRUE(wait_until([&] { return !c.rec->datagrams().empty(); }));
  EXPECT_EQ(c.rec->datagrams()[0], text_bytes("pong"));

  EXPECT_EQ(c.conn->max_datagram_size(), 1200u);
  // One byte over the 1200 reported; the error carries both the size and the limit.
  auto big = c.conn->send_datagram(Bytes(1201));
  EXPECT_EQ(big.error(), LattisError::datagram_too_large(1201, 1200));
  fake_of(c.conn)->script([](auto& s) { s.max_datagram_size = std::nullopt; });
  EXPECT_EQ(c.conn->max_datagram_size(), std::nullopt);
  // Ten bytes would fit under the earlier limit, so the refusal comes from the missing support and
  // not from the size.
  EXPECT_EQ(c.conn->send_datagram(Bytes(10)).error(), LattisError::datagrams_unsupported());
}

TEST(Datagrams, DeliveredBeforeArm) {
  auto net = p2p::fake::FakeNetwork::create();
  Peer peer(net);
  auto ep = bind_core(net);
  auto rec = std::make_shared<Recorder>();
  // A connection made directly from a dial outcome, not yet armed.
  auto dial = block_on(dial_inner(ep->shared()->endpoint, *parse_peer_addr(peer.addr()), false));
  ASSERT_TRUE(dial);
  auto conn = std::make_shared<LattisConnection>(ConnShared::create(std::move(*dial), rec, {}));
  ASSERT_TRUE(peer.connection()->send_datagram(text_bytes("early")));
  // Incoming datagrams reach the listener without arming, so an early one isn't lost.
  ASSERT_TRUE(wait_until([&] { return !rec->datagrams().empty(); }));
  conn.reset();
  // Not armed: the end is not told.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(rec->closes().empty());
}

}  // namespace
}  // namespace mirel::lattis_ffi
