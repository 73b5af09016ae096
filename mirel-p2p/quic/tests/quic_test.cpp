// Two endpoints in one process over loopback, through the facility interface.
#include <cstdlib>

#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "mirel/p2p/quic/endpoint.hpp"
#include "test_support.hpp"

using namespace mirel::p2p;
using namespace mirel::p2p::qtest;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// Coroutines started with co_spawn take their state as parameters: a capturing lambda's
// closure would not outlive the call that created the coroutine.
awaitable<void> echo_stream(BiStream bi) {
  auto data = co_await read_all(*bi.recv);
  EXPECT_TRUE(co_await bi.send->write_all(std::move(data)));
  EXPECT_TRUE(bi.send->finish());
}

awaitable<void> echo_server(std::shared_ptr<Connection> s) {
  for (;;) {
    auto bi = co_await s->accept_bi();
    if (!bi) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, echo_stream(std::move(*bi)), asio::detached);
  }
}

awaitable<void> drain(std::shared_ptr<RecvStream> r) { co_await read_all(*r); }

awaitable<void> write_frames(std::shared_ptr<SendStream> send, int n) {
  for (int i = 0; i < n; ++i) EXPECT_TRUE(co_await send->write_all(pattern(65536)));
  EXPECT_TRUE(send->finish());
}

awaitable<void> close_later(std::shared_ptr<Connection> c) {
  co_await sleep_for(50ms);
  c->close(0, {});
}

}  // namespace

// A host's parked worker threads may still build and compare these codes while the process's
// static destructors run; the category must still be whole when the last exit handler runs,
// even when its first use came after that handler was registered.
TEST(QuicErrors, TheErrorCategoryStaysWholeWhileTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] {
          auto ec = quic::make_error_code(quic::Errc::connection_lost);
          bool whole = ec == quic::make_error_code(quic::Errc::connection_lost) && ec.message() == "connection lost";
          std::_Exit(whole ? 0 : 3);
        });
        (void)quic::quic_category();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(QuicHandshake, BothSidesLearnTheOtherNodeId) {
  Pair p;
  auto [c, s] = p.connect();
  EXPECT_EQ(c->remote_node_id(), p.server->node_id());
  EXPECT_EQ(s->remote_node_id(), p.client->node_id());
  EXPECT_FALSE(c->close_reason());
}

TEST(QuicHandshake, WrongNodeIdIsRefusedWithBadCertificate) {
  Pair p;
  auto err = p.loop.run([&]() -> awaitable<ConnectionError> {
    EndpointAddr a = addr_of(*p.server);
    a.node_id = secret(9).public_key();  // someone else's key at the server's address
    auto connecting = co_await p.client->connect(a, "mirel-quic/1");
    EXPECT_TRUE(connecting);
    auto est = co_await (*connecting)->handshake();
    EXPECT_FALSE(est);
    co_return est ? ConnectionError{} : est.error();
  }());
  EXPECT_EQ(err.kind, ConnectionError::Kind::TransportError);
  EXPECT_EQ(err.code, 0x12au);  // CRYPTO_ERROR + TLS alert 42 (bad_certificate)
}

TEST(QuicHandshake, PeerWithoutOurAlpnIsRefused) {
  auto scfg = endpoint_config(1, true);
  scfg.alpns = {"other/1"};
  Pair p(scfg);
  auto err = p.loop.run([&]() -> awaitable<std::optional<ConnectionError>> {
    auto connecting = co_await p.client->connect(addr_of(*p.server), "mirel-quic/1");
    auto est = co_await (*connecting)->handshake();
    if (est) co_return std::nullopt;
    co_return est.error();
  }());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, ConnectionError::Kind::ConnectionClosed) << err->display();
  EXPECT_EQ(err->code, 0x100u + 120) << err->display();  // no_application_protocol
}

TEST(QuicStreams, EchoFromZeroBytesToSeveralMebibytes) {
  Pair p;
  auto [c, s] = p.connect();
  // The server echoes every stream back and finishes it.
  asio::co_spawn(p.loop.io, echo_server(s), asio::detached);
  for (size_t n : {size_t(0), size_t(1), size_t(1199), size_t(65536), size_t(1) << 20, size_t(5) << 20}) {
    SCOPED_TRACE(n);
    auto back = p.loop.run([&, c = c]() -> awaitable<Bytes> {
      auto bi = co_await c->open_bi();
      EXPECT_TRUE(bi);
      EXPECT_TRUE(co_await bi->send->write_all(pattern(n)));
      EXPECT_TRUE(bi->send->finish());
      co_return co_await read_all(*bi->recv);
    }());
    EXPECT_EQ(back, pattern(n));
  }
}

TEST(QuicStreams, ReadExactAcrossManyFramesAndFinishedEarly) {
  Pair p;
  auto [c, s] = p.connect();
  p.loop.run([&, c = c, s = s]() -> awaitable<void> {
    auto bi = co_await c->open_bi();
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(co_await bi->send->write_all(pattern(4000, uint8_t(i))));
    EXPECT_TRUE(co_await bi->send->write_all(Bytes(10, 1)));
    EXPECT_TRUE(bi->send->finish());
    auto in = co_await s->accept_bi();
    for (int i = 0; i < 50; ++i) {
      Bytes got(4000);
      EXPECT_TRUE(co_await in->recv->read_exact(got));
      EXPECT_EQ(got, pattern(4000, uint8_t(i)));
    }
    Bytes tail(20);
    auto r = co_await in->recv->read_exact(tail);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error().kind, ReadError::Kind::FinishedEarly);
    EXPECT_EQ(r.error().bytes_read, 10u);
  }());
}

TEST(QuicStreams, ASlowReaderStallsTheWriterInsteadOfGrowingMemory) {
  for (std::uint64_t send_buffer : {std::uint64_t(1) << 20, std::uint64_t(128) << 10}) {
  SCOPED_TRACE(send_buffer);
  auto scfg = endpoint_config(1, true);
  scfg.transport.stream_receive_window = 256 << 10;
  auto ccfg = endpoint_config(2, false);
  ccfg.transport.stream_send_buffer = send_buffer;
  Pair p(scfg, ccfg);
  auto [c, s] = p.connect();
  p.loop.run([&, c = c, s = s]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto bi = co_await c->open_bi();
    std::shared_ptr<SendStream> send = std::move(bi->send);
    // Write 64 KiB frames until one does not complete within half a second.
    size_t written = 0;
    bool stalled = false;
    for (int i = 0; i < 200 && !stalled; ++i) {
      auto r = co_await (send->write_all(pattern(65536)) || sleep_for(500ms));
      if (r.index() == 1) stalled = true;
      else written += 65536;
    }
    EXPECT_TRUE(stalled);
    // Bounded by the peer's window plus our send buffer, far below 200 frames.
    EXPECT_LE(written, (256u << 10) + send_buffer + 65536u);
    // The reader consumes: the writer goes on.
    auto in = co_await s->accept_bi();
    co_await (write_frames(send, 40) && drain(std::move(in->recv)));
  }());
  }
}

namespace {
// Opens streams towards the dialler, writes a byte on each and resets it at once, as a
// hostile peer would; returns how many it managed.
awaitable<int> open_and_reset(std::shared_ptr<Connection> s, int n) {
  int done = 0;
  for (int i = 0; i < n; ++i) {
    auto bi = co_await s->open_bi();
    if (!bi) co_return done;
    if (!co_await bi->send->write_all(Bytes(1, 7))) co_return done;
    bi->send->reset(0);
    bi->recv->stop(0);
    ++done;
  }
  co_return done;
}
}  // namespace

TEST(QuicStreams, ADiallerGrantsItsPeerNoStreamsByDefault) {
  Pair p;
  auto [c, s] = p.connect();
  auto raced = p.sloop.run([&, s = s]() -> awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (s->open_bi() || sleep_for(300ms));
    co_return r.index() == 0;
  }());
  EXPECT_FALSE(raced) << "the peer opened a stream towards a dialler that grants none";
}

TEST(QuicStreams, PeerStreamsResetBeforeTheyAreAcceptedAreDroppedAndTheirSlotsComeBack) {
  auto ccfg = endpoint_config(2, false);
  ccfg.transport.max_concurrent_bidi_streams = 4;
  Pair p(endpoint_config(1, true), ccfg);
  auto [c, s] = p.connect();
  const std::size_t before = quic::live_stream_count();
  // Far more streams than the limit, none of them accepted: each slot is granted again
  // only once its stream is gone, so the dialler holds a handful at a time, not 1000.
  EXPECT_EQ(p.sloop.run(open_and_reset(s, 1000), std::chrono::seconds(60)), 1000);
  EXPECT_LE(quic::live_stream_count(), before + 16);
}

// A stream the peer wrote, finished and let go of before this side accepted it is closed
// as far as the transport goes; its bytes must still be there to accept and read, and it
// keeps its slot until then, so such streams cannot pile up unaccepted.
TEST(QuicStreams, PeerStreamsFinishedBeforeTheyAreAcceptedAreKeptWithTheirSlotsUntilAccepted) {
  auto ccfg = endpoint_config(2, false);
  ccfg.transport.max_concurrent_bidi_streams = 1;
  Pair p(endpoint_config(1, true), ccfg);
  auto [c, s] = p.connect();
  using namespace asio::experimental::awaitable_operators;
  auto second_opened = p.sloop.run([&, s = s]() -> awaitable<bool> {
    {
      auto bi = co_await s->open_bi();
      EXPECT_TRUE(bi);
      if (!bi) co_return false;
      EXPECT_TRUE(co_await bi->send->write_all(pattern(5000)));
      EXPECT_TRUE(bi->send->finish());
    }  // both halves let go: the dialler's side closes once it has everything
    co_await sleep_for(200ms);
    auto r = co_await (s->open_bi() || sleep_for(300ms));
    co_return r.index() == 0;
  }());
  EXPECT_FALSE(second_opened) << "the slot of the unaccepted stream was granted again";
  auto got = p.loop.run([&, c = c]() -> awaitable<std::optional<Bytes>> {
    auto r = co_await (c->accept_bi() || sleep_for(2s));
    if (r.index() != 0 || !std::get<0>(r)) co_return std::nullopt;
    co_return co_await read_all(*std::get<0>(r)->recv);
  }());
  ASSERT_TRUE(got) << "the finished stream was dropped before it was accepted";
  EXPECT_EQ(*got, pattern(5000));
  auto reopened = p.sloop.run([&, s = s]() -> awaitable<bool> {
    auto r = co_await (s->open_bi() || sleep_for(2s));
    co_return r.index() == 0 && std::get<0>(r).has_value();
  }());
  EXPECT_TRUE(reopened) << "the slot did not come back at the accept";
}

TEST(QuicStreams, ResetAndStopSendingReachThePeer) {
  Pair p;
  auto [c, s] = p.connect();
  p.loop.run([&, c = c, s = s]() -> awaitable<void> {
    auto bi = co_await c->open_bi();
    EXPECT_TRUE(co_await bi->send->write_all(Bytes(100, 1)));
    auto in = co_await s->accept_bi();
    bi->send->reset(0);
    Bytes buf(1000);
    auto r = co_await in->recv->read_exact(buf);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().kind, ReadError::Kind::Reset);
    EXPECT_EQ(r.error().code, 0u);
    // The other direction: the server writes, the client stops reading.
    EXPECT_TRUE(co_await in->send->write_all(Bytes(10, 2)));
    Bytes ten(10);
    EXPECT_TRUE(co_await bi->recv->read_exact(ten));
    bi->recv->stop(0);
    std::optional<WriteError> werr;
    for (int i = 0; i < 100 && !werr; ++i) {
      auto w = co_await in->send->write_all(Bytes(1000, 3));
      if (!w) werr = w.error();
      else co_await sleep_for(10ms);
    }
    CO_ASSERT(werr);
    EXPECT_EQ(werr->kind, WriteError::Kind::Stopped);
    EXPECT_EQ(werr->code, 0u);
  }());
}

TEST(QuicStreams, CancelledReadThrowsAndTheStreamStaysUsable) {
  Pair p;
  auto [c, s] = p.connect();
  p.loop.run([&, c = c, s = s]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto bi = co_await c->open_bi();
    EXPECT_TRUE(co_await bi->send->write_all(Bytes(1, 9)));
    auto in = co_await s->accept_bi();
    Bytes one(1);
    EXPECT_TRUE(co_await in->recv->read_exact(one));
    Bytes buf(8);
    auto raced = co_await (in->recv->read_exact(buf) || sleep_for(100ms));
    EXPECT_EQ(raced.index(), 1u);  // the read lost the race and was cancelled
    EXPECT_TRUE(co_await bi->send->write_all(pattern(8)));
    EXPECT_TRUE(co_await in->recv->read_exact(buf));
    EXPECT_EQ(buf, pattern(8));
  }());
}

TEST(QuicClose, PeerCodeAndReasonArrive) {
  Pair p;
  auto [c, s] = p.connect();
  const std::string bye = "bye";
  s->close(7, std::span(reinterpret_cast<const uint8_t*>(bye.data()), bye.size()));
  auto why = p.loop.run(c->closed());
  EXPECT_EQ(why.kind, ConnectionError::Kind::ApplicationClosed);
  EXPECT_EQ(why.code, 7u);
  EXPECT_EQ(why.reason, Bytes(bye.begin(), bye.end()));
  EXPECT_EQ(c->close_reason(), why);
  EXPECT_EQ(s->close_reason()->kind, ConnectionError::Kind::LocallyClosed);
}

TEST(QuicClose, CloseRecordsTheLocalCloseAtOnce) {
  Pair p;
  auto [c, s] = p.connect();
  c->close(5, {});
  // Before the endpoint's own thread has handled the close.
  ASSERT_TRUE(c->close_reason());
  EXPECT_EQ(c->close_reason()->kind, ConnectionError::Kind::LocallyClosed);
  auto d = c->send_datagram(Bytes(3));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, SendDatagramError::Kind::ConnectionLost);
  auto peer = p.sloop.run(s->closed());
  EXPECT_EQ(peer.kind, ConnectionError::Kind::ApplicationClosed);
  EXPECT_EQ(peer.code, 5u);
}

TEST(QuicClose, AReasonTooLongForOnePacketIsCutToFit) {
  Pair p;
  auto [c, s] = p.connect();
  std::string reason;
  while (reason.size() < 3000) reason += "\xc3\xa9";  // two-byte characters
  s->close(9, std::span(reinterpret_cast<const uint8_t*>(reason.data()), reason.size()));
  auto why = p.loop.run(c->closed());
  ASSERT_EQ(why.kind, ConnectionError::Kind::ApplicationClosed) << why.display();
  EXPECT_EQ(why.code, 9u);
  EXPECT_GT(why.reason.size(), 900u);
  EXPECT_LE(why.reason.size(), 1100u);
  EXPECT_EQ(why.reason.size() % 2, 0u);  // whole characters
  EXPECT_EQ(why.reason, Bytes(reason.begin(), reason.begin() + static_cast<std::ptrdiff_t>(why.reason.size())));
}

TEST(QuicClose, LocallyClosedFailsWaitingAndLaterOperations) {
  Pair p;
  auto [c, s] = p.connect();
  p.loop.run([&, c = c, s = s]() -> awaitable<void> {
    auto bi = co_await c->open_bi();
    asio::co_spawn(co_await asio::this_coro::executor, close_later(c), asio::detached);
    Bytes buf(10);
    auto r = co_await bi->recv->read_exact(buf);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().kind, ReadError::Kind::ConnectionLost);
    EXPECT_EQ(r.error().connection.kind, ConnectionError::Kind::LocallyClosed);
    auto o = co_await c->open_bi();
    CO_ASSERT(!o);
    EXPECT_EQ(o.error().kind, ConnectionError::Kind::LocallyClosed);
    auto d = c->send_datagram(Bytes(3));
    CO_ASSERT(!d);
    EXPECT_EQ(d.error().kind, SendDatagramError::Kind::ConnectionLost);
    auto peer = co_await s->closed();
    EXPECT_EQ(peer.kind, ConnectionError::Kind::ApplicationClosed);
    EXPECT_EQ(peer.code, 0u);
  }());
}

TEST(QuicClose, SilentPeerWithShortIdleTimeoutTimesOut) {
  Loop server_loop(1);
  auto facility = quic::make_facility();
  auto scfg = endpoint_config(1, true);
  scfg.transport.max_idle_timeout = 1s;  // advertised: the connection idles out after 1 s
  auto server = *server_loop.run(facility->bind(server_loop.ex(), scfg));
  Pair p(endpoint_config(3, false), endpoint_config(2, false));
  auto c = p.loop.run([&]() -> awaitable<std::shared_ptr<Connection>> {
    auto connecting = co_await p.client->connect(addr_of(*server), "mirel-quic/1");
    auto est = co_await (*connecting)->handshake();
    co_return est->connection;
  }());
  server_loop.stop();  // the peer goes silent
  auto t0 = std::chrono::steady_clock::now();
  auto why = p.loop.run(c->closed());
  EXPECT_EQ(why.kind, ConnectionError::Kind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  server_loop.resume();
  server_loop.run(server->close());
}

TEST(QuicClose, PeerThatLostTheConnectionAnswersWithAStatelessReset) {
  Loop server_loop(1);
  auto facility = quic::make_facility();
  auto scfg = endpoint_config(1, true);
  auto server = *server_loop.run(facility->bind(server_loop.ex(), scfg));
  auto server_addr = addr_of(*server);
  Pair p(endpoint_config(3, false), endpoint_config(2, false));
  auto c = p.loop.run([&]() -> awaitable<std::shared_ptr<Connection>> {
    auto connecting = co_await p.client->connect(server_addr, "mirel-quic/1");
    auto est = co_await (*connecting)->handshake();
    co_return est->connection;
  }());
  // The peer loses the connection's state (as on a restart with the same reset secret).
  auto acc = server_loop.run(server->accept());
  ASSERT_TRUE(acc);
  quic::forget_connection_for_test(*server, **acc);
  // Any packet from the client now meets an endpoint that does not know it.
  EXPECT_TRUE(c->send_datagram(Bytes(50, 1)));
  auto why = p.loop.run(c->closed());
  EXPECT_EQ(why.kind, ConnectionError::Kind::Reset) << why.display();
  server_loop.run(server->close());
}

TEST(QuicDatagrams, BothWaysUpToTheLimitAndOneByteOverIsTooLarge) {
  Pair p;
  auto [c, s] = p.connect();
  auto max_c = c->max_datagram_size();
  auto max_s = s->max_datagram_size();
  ASSERT_TRUE(max_c);
  ASSERT_TRUE(max_s);
  EXPECT_GE(*max_c, 1100u);
  EXPECT_LT(*max_c, 1500u);
  p.loop.run([&, c = c, s = s]() -> awaitable<void> {
    for (size_t n : {size_t(0), size_t(1), *max_c}) {
      EXPECT_TRUE(c->send_datagram(pattern(n)));
      auto got = co_await s->read_datagram();
      EXPECT_TRUE(got);
      EXPECT_EQ(*got, pattern(n));
    }
    EXPECT_TRUE(s->send_datagram(pattern(*max_s, 5)));
    auto back = co_await c->read_datagram();
    EXPECT_EQ(*back, pattern(*max_s, 5));
  }());
  auto over = c->send_datagram(pattern(*max_c + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, SendDatagramError::Kind::TooLarge);
  EXPECT_GT(c->datagram_send_buffer_space(), 0u);
}

TEST(QuicDatagrams, PeerWithoutDatagramsGivesUnsupported) {
  auto scfg = endpoint_config(1, true);
  scfg.transport.datagrams_enabled = false;
  Pair p(scfg);
  auto [c, s] = p.connect();
  EXPECT_FALSE(c->max_datagram_size());
  auto r = c->send_datagram(Bytes(10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SendDatagramError::Kind::UnsupportedByPeer);
  auto local = s->send_datagram(Bytes(10));
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().kind, SendDatagramError::Kind::Disabled);
}

TEST(QuicStreams, APeerMayOpenStreamsBeyondItsConcurrentLimitOverTime) {
  auto scfg = endpoint_config(1, true);
  scfg.transport.max_concurrent_bidi_streams = 4;
  Pair p(scfg);
  auto [c, s] = p.connect();
  asio::co_spawn(p.loop.io, echo_server(s), asio::detached);
  // Sequentially many more streams than the limit: each ends before the next opens.
  auto ok = p.loop.run([&, c = c]() -> awaitable<int> {
    int done = 0;
    for (int i = 0; i < 40; ++i) {
      auto bi = co_await c->open_bi();
      if (!bi) break;
      if (!co_await bi->send->write_all(pattern(10, uint8_t(i)))) break;
      (void)bi->send->finish();
      if (co_await read_all(*bi->recv) != pattern(10, uint8_t(i))) break;
      ++done;
    }
    co_return done;
  }());
  EXPECT_EQ(ok, 40);
}

namespace {
// Accepts one connection and notes when the accept completed, on the server's own loop.
awaitable<std::pair<std::shared_ptr<Connection>, std::chrono::steady_clock::time_point>> accept_stamped(
    std::shared_ptr<Endpoint> server) {
  auto acc = co_await server->accept();
  auto at = std::chrono::steady_clock::now();
  EXPECT_TRUE(acc);
  co_return std::pair{acc ? *acc : nullptr, at};
}
}  // namespace

// The dialler's last handshake flight must leave as soon as its handshake completes, not
// at a probe time-out: the accepting side then completes about one one-way trip later.
// When that flight waited for the second time-out, the accept lagged the dialler by some
// nine round trips, far more than the dialler's whole handshake took. The best of a few
// dials is compared, so a stall of the machine in one of them does not decide.
TEST(QuicHandshake, TheAcceptingSideCompletesRightAfterTheDialler) {
  using Clock = std::chrono::steady_clock;
  Pair p;
  auto best_handshake = Clock::duration::max(), best_lag = Clock::duration::max();
  for (int i = 0; i < 5; ++i) {
    auto accepting = asio::co_spawn(p.sloop.io, accept_stamped(p.server), asio::use_future);
    auto t0 = Clock::now();
    auto c = p.loop.run([&]() -> awaitable<std::shared_ptr<Connection>> {
      auto connecting = co_await p.client->connect(addr_of(*p.server), "mirel-quic/1");
      EXPECT_TRUE(connecting);
      auto est = co_await (*connecting)->handshake();
      EXPECT_TRUE(est);
      co_return est ? est->connection : nullptr;
    }());
    auto dialled = Clock::now();
    ASSERT_EQ(accepting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto [s, accepted] = accepting.get();
    ASSERT_TRUE(c && s);
    best_handshake = std::min(best_handshake, dialled - t0);
    best_lag = std::min(best_lag, std::max(Clock::duration::zero(), accepted - dialled));
    c->close(0, {});
  }
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  EXPECT_LT(best_lag, best_handshake + std::chrono::milliseconds(2))
      << "accept lagged the dialler by " << ms(best_lag) << " ms; the dial took " << ms(best_handshake) << " ms";
}
