/*
 * Drives the fake network through its endpoints, connections and streams, and checks both what the
 * peer observes and what scripted failures produce. Each test binds endpoints under small numeric
 * keys, links two of them with pair(), and hands every coroutine to Runner::run, which blocks
 * until it ends, so steps happen in the written order unless std::async puts one on another
 * thread. Operations expected to hang are wrapped in within(), which cancels them after a limit.
 * Network scripts stay in force until changed, so tests clear a setting before the next step that
 * must succeed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "mirel/p2p/fake/fake_network.hpp"

namespace mirel::p2p::fake {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Two worker threads running coroutines, each on a strand of its own.
class Runner {
 public:
  // The guard keeps io_.run() from returning while no coroutine is queued between two calls of
  // run(). The threads start in the body, when all members already exist.
  Runner() : guard_(io_.get_executor()) {
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }
  // stop() makes the workers return even if coroutines are still suspended. They must be joined
  // before the members go, since destroying a joinable std::thread terminates the process.
  ~Runner() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // Blocks the calling thread and rethrows whatever the coroutine threw, which the network_change
  // test relies on. Calling it from inside a coroutine would block a worker. On a timeout the
  // coroutine is not cancelled.
  template <typename T>
  T run(asio::awaitable<T> body) {
    // The strand keeps one coroutine's parallel branches, such as the operation and the timer in
    // within(), from running on both workers at once.
    auto f = asio::co_spawn(asio::make_strand(io_), std::move(body), asio::use_future);
    if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread threads_[2];
};

// The operation's result, or nothing when it is still waiting after `limit` (it is then
// cancelled).
template <typename T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The branch that succeeds first cancels the other, and both have ended before this resumes, so
  // op is no longer running when within() returns.
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// A void operation has no result to hand back, so this overload returns true if it ended within
// the limit.
asio::awaitable<bool> within(asio::awaitable<void> op, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  co_return r.index() == 0;
}

// The same n gives the same key and so the same node id. Endpoints are kept by node id, so two
// live ones in a network need different numbers.
SecretKey secret(std::uint8_t n) {
  std::array<std::uint8_t, 32> b{};
  b.fill(n);
  return SecretKey(b);
}

// The literal "\x10hello" gives six bytes, 0x10 and the five letters, because h is not a hex
// digit. A letter from a to f right after the escape would become part of it.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class FakeTest : public ::testing::Test {
 protected:
  // With accept false the endpoint can dial but leaves incoming dials unanswered. The cast gives
  // tests access to the fake's own calls, such as direct_addr() and dials().
  std::shared_ptr<FakeEndpoint> bind(std::uint8_t key, bool accept, TransportConfig transport = {}) {
    EndpointConfig config{secret(key), {"mirel-quic/1"}, RelayMode::disabled(), {}, transport, {}, accept, true};
    auto ep = runner.run(net->bind(runner.executor(), config));
    EXPECT_TRUE(ep) << ep.error().message();
    return std::dynamic_pointer_cast<FakeEndpoint>(*ep);
  }

  // Dials `server` from `client` and returns both sides.
  std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> pair(FakeEndpoint& client, FakeEndpoint& server) {
    // The three steps run one after another. This works because handshake() completes without the
    // server having called accept(), which then picks up the waiting connection.
    auto connecting = runner.run(client.connect({server.node_id(), {server.direct_addr()}}, "mirel-quic/1"));
    EXPECT_TRUE(connecting);
    auto done = runner.run((*connecting)->handshake());
    EXPECT_TRUE(done);
    auto accepted = runner.run(server.accept());
    EXPECT_TRUE(accepted);
    return {done->connection, *accepted};
  }

  // Declared before net and so destroyed after it.
  Runner runner;
  std::shared_ptr<FakeNetwork> net = FakeNetwork::create();
};

TEST_F(FakeTest, StreamsCarryBytesBothWaysAndFinish) {
  auto a = bind(1, false);
  auto b = bind(2, true);
  auto [client, server] = pair(*a, *b);
  EXPECT_EQ(client->remote_node_id(), b->node_id());
  EXPECT_EQ(server->remote_node_id(), a->node_id());

  auto opened = runner.run(client->open_bi());
  ASSERT_TRUE(opened);
  ASSERT_TRUE(runner.run(opened->send->write_all(bytes("\x10hello"))));
  ASSERT_TRUE(opened->send->finish());
  // The first finish() already ended the pipe.
  EXPECT_EQ(opened->send->finish().error().kind, WriteError::Kind::ClosedStream);

  auto incoming = runner.run(server->accept_bi());
  ASSERT_TRUE(incoming);
  Bytes buf(6);
  ASSERT_TRUE(runner.run(incoming->recv->read_exact(buf)));
  EXPECT_EQ(buf, bytes("\x10hello"));
  Bytes more(1);
  // All six bytes are gone and the stream is finished, so even one more byte is too many and the
  // count is 0.
  auto early = runner.run(incoming->recv->read_exact(more));
  EXPECT_EQ(early.error().kind, ReadError::Kind::FinishedEarly);
  EXPECT_EQ(early.error().display(), "stream finished early (0 bytes read)");

  ASSERT_TRUE(runner.run(incoming->send->write_all(bytes("ok"))));
  incoming->send.reset();  // releasing finishes
  Bytes got(8);
  auto n = runner.run(opened->recv->read_some(got));
  // The first test is for an error, the second for the end of the stream. The read asks for 8
  // bytes and is content with the 2 that are there.
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(**n, 2u);
  EXPECT_EQ(runner.run(opened->recv->read_some(got)).value(), std::nullopt);
}

TEST_F(FakeTest, ResetAndStopReachThePeer) {
  auto a = bind(1, false);
  auto b = bind(2, true);
  auto [client, server] = pair(*a, *b);
  auto s1 = *runner.run(client->open_bi());
  ASSERT_TRUE(runner.run(s1.send->write_all(bytes("x"))));
  auto in1 = *runner.run(server->accept_bi());
  // The stream is accepted first, because a reset before that would drop it from the peer's queue.
  // The unread "x" is discarded, so the read reports the reset instead.
  s1.send->reset(5);
  Bytes one(1);
  EXPECT_EQ(runner.run(in1.recv->read_exact(one)).error().display(), "stream reset by peer: error 5");

  auto s2 = *runner.run(client->open_bi());
  ASSERT_TRUE(runner.run(s2.send->write_all(bytes("y"))));
  auto in2 = *runner.run(server->accept_bi());
  // The stop discards "y" and the code 9 travels back to the writer, whose next write fails with
  // it.
  in2.recv->stop(9);
  EXPECT_EQ(runner.run(s2.send->write_all(bytes("z"))).error().display(), "sending stopped by peer: error 9");
  auto s3 = *runner.run(client->open_bi());
  ASSERT_TRUE(runner.run(s3.send->write_all(bytes("w"))));
  auto in3 = *runner.run(server->accept_bi());
  in3.recv.reset();  // released unread: STOP_SENDING 0
  EXPECT_EQ(runner.run(s3.send->write_all(bytes("v"))).error().kind, WriteError::Kind::Stopped);
}

TEST_F(FakeTest, ApplicationCloseAndEndedConnections) {
  auto a = bind(1, false);
  auto b = bind(2, true);
  auto [client, server] = pair(*a, *b);
  // Waits on a second thread while this one closes. The order of the two does not matter, as
  // closed() also reports an end that has already happened.
  auto waiting = std::async(std::launch::async, [&, s = server] { return runner.run(s->closed()); });
  const std::uint8_t reason[] = {'b', 'y', 'e'};
  client->close(7, reason);
  auto seen = waiting.get();
  EXPECT_EQ(seen, ConnectionError::application_closed(7, bytes("bye")));
  EXPECT_EQ(server->close_reason(), seen);
  // The two sides hold different errors: the peer gets the code and reason, the closing side only
  // learns that it closed.
  EXPECT_EQ(client->close_reason()->kind, ConnectionError::Kind::LocallyClosed);
  EXPECT_EQ(runner.run(client->open_bi()).error().kind, ConnectionError::Kind::LocallyClosed);
  EXPECT_EQ(client->send_datagram(bytes("x")).error().kind, SendDatagramError::Kind::ConnectionLost);
  EXPECT_FALSE(client->max_datagram_size());

  auto [c2, s2] = pair(*a, *b);
  // The first error goes to the side end() is called on, the second to its peer.
  std::dynamic_pointer_cast<FakeConnection>(c2)->end(ConnectionError::of(ConnectionError::Kind::TimedOut),
                                                     ConnectionError::of(ConnectionError::Kind::Reset));
  EXPECT_EQ(runner.run(c2->closed()).kind, ConnectionError::Kind::TimedOut);
  EXPECT_EQ(runner.run(s2->closed()).kind, ConnectionError::Kind::Reset);

  auto [c3, s3] = pair(*a, *b);
  c3.reset();  // releasing the last handle closes with code 0
  EXPECT_EQ(runner.run(s3->closed()), ConnectionError::application_closed(0, {}));
}

TEST_F(FakeTest, ZeroRttAcceptedRejectedAndHanging) {
  auto a = bind(1, false);
  auto b = bind(2, true);
  {
    auto first = *runner.run(a->connect({b->node_id(), {b->direct_addr()}}, "mirel-quic/1"));
    EXPECT_EQ(first->zero_rtt(), nullptr);  // nothing to resume yet
    auto done = *runner.run(first->handshake());
    EXPECT_EQ(done.zero_rtt, Connecting::ZeroRtt::NotAttempted);
    // Takes the first connection out of the way, so that the next accept() returns the second one.
    runner.run(b->accept());
  }
  // Accepted: the early stream reaches the peer.
  auto second = *runner.run(a->connect({b->node_id(), {b->direct_addr()}}, "mirel-quic/1"));
  // The completed first handshake made the session resumable, so a connection is available before
  // the second handshake runs.
  auto early = second->zero_rtt();
  ASSERT_NE(early, nullptr);
  auto es = *runner.run(early->open_bi());
  ASSERT_TRUE(runner.run(es.send->write_all(bytes("\x10"))));
  auto done = *runner.run(second->handshake());
  EXPECT_EQ(done.zero_rtt, Connecting::ZeroRtt::Accepted);
  // The early connection is not replaced; the same object carries on after the verdict.
  EXPECT_EQ(done.connection, early);
  auto server = *runner.run(b->accept());
  auto in = *runner.run(server->accept_bi());
  Bytes tag(1);
  ASSERT_TRUE(runner.run(in.recv->read_exact(tag)));

  // Rejected: early streams fail, the peer never sees them, the connection goes on.
  net->script([](Script& s) { s.zero_rtt_verdict = ZeroRttVerdict::Reject; });
  auto third = *runner.run(a->connect({b->node_id(), {b->direct_addr()}}, "mirel-quic/1"));
  auto early3 = third->zero_rtt();
  ASSERT_NE(early3, nullptr);
  auto es3 = *runner.run(early3->open_bi());
  ASSERT_TRUE(runner.run(es3.send->write_all(bytes("\x11"))));
  auto done3 = *runner.run(third->handshake());
  EXPECT_EQ(done3.zero_rtt, Connecting::ZeroRtt::Rejected);
  // The write before the verdict succeeded, yet afterwards both halves of that stream fail.
  EXPECT_EQ(runner.run(es3.send->write_all(bytes("x"))).error().kind, WriteError::Kind::ZeroRttRejected);
  Bytes one(1);
  EXPECT_EQ(runner.run(es3.recv->read_exact(one)).error().kind, ReadError::Kind::ZeroRttRejected);
  auto server3 = *runner.run(b->accept());
  // A stream opened on the same connection after the verdict works normally.
  auto fresh = *runner.run(early3->open_bi());
  ASSERT_TRUE(runner.run(fresh.send->write_all(bytes("\x11"))));
  auto in3 = *runner.run(server3->accept_bi());
  ASSERT_TRUE(runner.run(in3.recv->read_exact(one)));
  EXPECT_EQ(one[0], 0x11);

  // No verdict: the wait can be abandoned.
  net->script([](Script& s) { s.zero_rtt_verdict = ZeroRttVerdict::Hang; });
  auto fourth = *runner.run(a->connect({b->node_id(), {b->direct_addr()}}, "mirel-quic/1"));
  auto early4 = fourth->zero_rtt();  // held: releasing it would close the attempt
  ASSERT_NE(early4, nullptr);
  EXPECT_FALSE(runner.run(within(fourth->handshake(), 50ms)));
  EXPECT_EQ(early4->close_reason()->kind, ConnectionError::Kind::LocallyClosed);  // abandoned
  net->script([](Script& s) { s.zero_rtt_verdict = ZeroRttVerdict::Fail; });
  auto fifth = *runner.run(a->connect({b->node_id(), {b->direct_addr()}}, "mirel-quic/1"));
  auto early5 = fifth->zero_rtt();
  ASSERT_NE(early5, nullptr);
  EXPECT_EQ(runner.run(fifth->handshake()).error().display(), "transport error 1: 0-RTT handshake failed");
}

TEST_F(FakeTest, UnreachablePeerHangsUntilCancelled) {
  auto a = bind(1, false);
  auto silent = bind(3, false);  // does not accept
  // connect() succeeds although nobody answers; only the handshake waits.
  auto connecting = *runner.run(a->connect({silent->node_id(), {silent->direct_addr()}}, "mirel-quic/1"));
  EXPECT_FALSE(runner.run(within(connecting->handshake(), 50ms)));
  auto b = bind(2, true);
  // The peer was bound with "mirel-quic/1" alone, so this protocol is refused in the handshake,
  // again after a successful connect().
  auto other = *runner.run(a->connect({b->node_id(), {b->direct_addr()}}, "other/1"));
  EXPECT_EQ(runner.run(other->handshake()).error().display(), "transport error 376: no application protocol");
}

TEST_F(FakeTest, ScriptedFailures) {
  net->script([](Script& s) { s.bind_error = "address in use"; });
  EndpointConfig config{secret(9), {}, RelayMode::disabled(), {}, {}, {}, false, true};
  EXPECT_EQ(runner.run(net->bind(runner.executor(), config)).error().message(), "address in use");
  net->script([](Script& s) { s.bind_error.reset(); });

  auto a = bind(1, false);
  auto b = bind(2, true);
  net->script([](Script& s) { s.connect_error = "no route"; });
  EXPECT_EQ(runner.run(a->connect({b->node_id(), {b->direct_addr()}}, "mirel-quic/1")).error().message(), "no route");
  net->script([](Script& s) {
    // Must be cleared, or connect() would fail before the handshake error could show. The code
    // 0x12a appears as 298 in the message.
    s.connect_error.reset();
    s.handshake_error = ConnectionError::transport_error(0x12a, "peer key mismatch");
  });
  auto c = *runner.run(a->connect({b->node_id(), {b->direct_addr()}}, "mirel-quic/1"));
  EXPECT_EQ(runner.run(c->handshake()).error().display(), "transport error 298: peer key mismatch");
  net->script([](Script& s) {
    s.handshake_error.reset();
    s.local_lookup_error = "no multicast";
  });
  EXPECT_EQ(a->make_local_lookup("mirel").error().message(), "no multicast");

  auto [client, server] = pair(*a, *b);
  auto fc = std::dynamic_pointer_cast<FakeConnection>(client);
  // This script belongs to one side of one connection, unlike net->script, which covers the
  // network.
  fc->script([](ConnectionScript& s) { s.open_bi_hangs = true; });
  EXPECT_FALSE(runner.run(within(client->open_bi(), 50ms)));
  fc->script([](ConnectionScript& s) {
    s.open_bi_hangs = false;
    s.open_bi_error = ConnectionError::of(ConnectionError::Kind::Reset);
  });
  EXPECT_EQ(runner.run(client->open_bi()).error().kind, ConnectionError::Kind::Reset);
  fc->script([](ConnectionScript& s) {
    // Cleared because the next step needs an open stream whose writes hang.
    s.open_bi_error.reset();
    s.write_hangs = true;
  });
  auto st = *runner.run(client->open_bi());
  EXPECT_FALSE(runner.run(within(st.send->write_all(bytes("\x12")), 50ms)));
  fc->script([](ConnectionScript& s) {
    s.write_hangs = false;
    s.write_error = WriteError{WriteError::Kind::ClosedStream, 0, {}};
  });
  // write_all tests the scripted error before the pipe, and the cancelled write left the pipe
  // open, so ClosedStream comes from the script here.
  EXPECT_EQ(runner.run(st.send->write_all(bytes("\x12"))).error().kind, WriteError::Kind::ClosedStream);
}

TEST_F(FakeTest, DialledScriptDatagramReadFailureAndNetworkChangeFailure) {
  auto a = bind(1, true);  // accepting too, so that the server may open a stream back
  auto b = bind(2, true);
  // A dialled connection starts with the network's dialled script; the accepting side does not.
  net->script([](Script& s) { s.dialled.open_bi_error = ConnectionError::of(ConnectionError::Kind::Reset); });
  auto [client, server] = pair(*a, *b);
  // The client keeps the script it was dialled with, so its open still fails after this.
  net->script([](Script& s) { s.dialled = {}; });
  EXPECT_EQ(runner.run(client->open_bi()).error().kind, ConnectionError::Kind::Reset);
  EXPECT_TRUE(runner.run(server->open_bi()));

  // A scripted datagram read failure leaves the connection up.
  ASSERT_TRUE(server->send_datagram(bytes("held")));
  auto fc = std::dynamic_pointer_cast<FakeConnection>(client);
  fc->script([](ConnectionScript& s) { s.read_datagram_error = ConnectionError::of(ConnectionError::Kind::TimedOut); });
  // The scripted error is returned although "held" is queued, and the datagram stays there for the
  // read after the error is cleared.
  EXPECT_EQ(runner.run(client->read_datagram()).error().kind, ConnectionError::Kind::TimedOut);
  EXPECT_FALSE(client->close_reason());
  fc->script([](ConnectionScript& s) { s.read_datagram_error.reset(); });
  EXPECT_EQ(*runner.run(client->read_datagram()), bytes("held"));

  net->script([](Script& s) { s.network_change_failure = "netlink gone"; });
  // The failure is thrown rather than returned; it passes through the future and out of run(). The
  // change is not counted.
  EXPECT_THROW(runner.run(a->network_change()), std::runtime_error);
  EXPECT_EQ(a->network_changes(), 0u);
}

TEST_F(FakeTest, PeerStreamLimitAndFlowControl) {
  TransportConfig unbuffered;
  unbuffered.stream_send_buffer = 0;  // the writer gets no further ahead than the peer's window
  auto a = bind(1, false, unbuffered);
  TransportConfig tight;
  tight.max_concurrent_bidi_streams = 1;
  tight.stream_receive_window = 4;
  auto b = bind(2, true, tight);
  auto [client, server] = pair(*a, *b);
  auto first = *runner.run(client->open_bi());
  EXPECT_FALSE(runner.run(within(client->open_bi(), 50ms)));  // the peer allows one stream
  // The cancelled second open took no slot, so only the first stream counts.
  EXPECT_EQ(std::dynamic_pointer_cast<FakeConnection>(client)->open_streams(), 1u);

  // A write larger than the window completes only as the peer reads.
  auto writer = std::async(std::launch::async, [&] { return runner.run(first.send->write_all(bytes("0123456789"))); });
  // Accepting works while the write is unfinished, since the first four bytes already announced
  // the stream.
  auto in = *runner.run(server->accept_bi());
  Bytes buf(10);
  // With a window of 4 and no send buffer the writer puts in "0123" and waits. Each drain by this
  // read makes room for more until all ten bytes are through.
  ASSERT_TRUE(runner.run(in.recv->read_exact(buf)));
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(buf, bytes("0123456789"));

  // This releases the handle, which finishes the stream, unlike send->reset(code). Once the
  // receiving half goes too, the slot is free, even though the server still holds its halves.
  first.send.reset();
  first.recv.reset();
  EXPECT_TRUE(runner.run(within(client->open_bi(), 5000ms)));
}

TEST_F(FakeTest, Datagrams) {
  auto a = bind(1, false);
  auto b = bind(2, true);
  auto [client, server] = pair(*a, *b);
  EXPECT_EQ(client->max_datagram_size(), 1200u);
  ASSERT_TRUE(client->send_datagram(bytes("ping")));
  EXPECT_EQ(*runner.run(server->read_datagram()), bytes("ping"));
  // One byte over the limit of 1200.
  EXPECT_EQ(client->send_datagram(Bytes(1201)).error().kind, SendDatagramError::Kind::TooLarge);
  auto fc = std::dynamic_pointer_cast<FakeConnection>(client);
  fc->script([](ConnectionScript& s) { s.max_datagram_size.reset(); });
  EXPECT_FALSE(client->max_datagram_size());
  EXPECT_EQ(client->send_datagram(bytes("x")).error().kind, SendDatagramError::Kind::UnsupportedByPeer);

  // One endpoint with datagrams off gives each side its own error: the dialler learns that the
  // peer lacks support, the endpoint itself that they are disabled.
  TransportConfig off;
  off.datagrams_enabled = false;
  auto c = bind(3, true, off);
  auto [to_c, at_c] = pair(*a, *c);
  EXPECT_EQ(to_c->send_datagram(bytes("x")).error().kind, SendDatagramError::Kind::UnsupportedByPeer);
  EXPECT_EQ(at_c->send_datagram(bytes("x")).error().kind, SendDatagramError::Kind::Disabled);

  // Received datagrams are read before the connection's end is reported.
  ASSERT_TRUE(server->send_datagram(bytes("last")));
  server->close(0, {});
  EXPECT_EQ(*runner.run(client->read_datagram()), bytes("last"));
  // With the queue empty, the close shows up as the error.
  EXPECT_FALSE(runner.run(client->read_datagram()));
}

// Answers each lookup with the same fixed address, whichever node is asked for.
class OneAddress final : public AddressLookup {
 public:
  explicit OneAddress(TransportAddr a) : addr_(std::move(a)) {}
  std::unique_ptr<LookupStream> resolve(const PublicKey& node) override {
    struct Once final : LookupStream {
      std::optional<LookupItem> item;
      // exchange() leaves the item empty, so the first call yields it and the next one reports the
      // end.
      asio::awaitable<std::optional<LookupItem>> next() override { co_return std::exchange(item, std::nullopt); }
    };
    auto s = std::make_unique<Once>();
    s->item = LookupItem{node, {addr_}, "test", std::nullopt};
    return s;
  }

 private:
  TransportAddr addr_;
};

TEST_F(FakeTest, LookupsAndEndpointClose) {
  auto a = bind(1, false);
  auto b = bind(2, true);
  EXPECT_EQ(runner.run(a->connect({b->node_id(), {}}, "mirel-quic/1")).error().message(),
            "no address for " + b->node_id().short_label());
  ASSERT_TRUE(a->add_lookup(std::make_shared<OneAddress>(b->direct_addr())));
  auto c = runner.run(a->connect({b->node_id(), {}}, "mirel-quic/1"));
  ASSERT_TRUE(c);
  // The earlier connect() without an address left no record. The recorded dial holds the looked-up
  // address, although the caller passed none.
  ASSERT_EQ(a->dials().size(), 1u);
  EXPECT_EQ(a->dials()[0].first.addrs.size(), 1u);
  EXPECT_EQ(a->dials()[0].second, "mirel-quic/1");
  ASSERT_TRUE(runner.run((*c)->handshake()));
  auto server = *runner.run(b->accept());

  runner.run(a->network_change());
  EXPECT_EQ(a->network_changes(), 1u);
  net->script([](Script& s) { s.close_hangs = true; });
  // Cancelling the hanging close does not undo it: the endpoint is already closed, its addresses
  // are gone and the peer has seen code 0.
  EXPECT_FALSE(runner.run(within(a->close(), 50ms)));
  EXPECT_TRUE(a->is_closed());
  EXPECT_TRUE(a->addrs().empty());
  EXPECT_EQ(runner.run(server->closed()), ConnectionError::application_closed(0, {}));
  EXPECT_FALSE(a->add_lookup(std::make_shared<OneAddress>(b->direct_addr())));
  EXPECT_FALSE(a->peer_relays(b->node_id()));
  // After the close this has no effect, so the count stays at 1.
  runner.run(a->network_change());
  EXPECT_EQ(a->network_changes(), 1u);
  // With the hang lifted, closing the already closed endpoint again completes.
  net->script([](Script& s) { s.close_hangs = false; });
  runner.run(a->close());
  runner.run(b->close());
  // An accept on a closed endpoint returns empty instead of waiting for a dial.
  EXPECT_FALSE(runner.run(b->accept()));
}

}  // namespace
}  // namespace mirel::p2p::fake
