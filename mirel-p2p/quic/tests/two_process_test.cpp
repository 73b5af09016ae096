// The facility against the test peer program in another process, over loopback.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <asio/experimental/awaitable_operators.hpp>

#include "peer_process.hpp"
#include "test_support.hpp"

using namespace mirel::p2p;
using namespace mirel::p2p::qtest;
using namespace std::chrono_literals;

namespace {

// Path of the peer program, supplied by the build as a macro; it is the first element of the
// argument list in the tests below.
const std::string kPeer = MIREL_TEST_PEER;
// 64 hex digits decode to the 32 bytes --secret insists on. A fixed key also gives a restarted
// server the same node id, which the reset test needs.
const std::string kServerSecret(64, '1');  // hex: 0x11 repeated
// Differs from the server's key, so a dialling peer process has a node id of its own.
const std::string kDialerSecret(64, '2');

// Gives connect() exactly one candidate, the UDP address the peer printed in its ready line.
EndpointAddr addr_of(const Ready& r) { return EndpointAddr{r.node, {TransportAddr(r.addr)}}; }

// An endpoint with the loop that drives it. The loop is declared first, so it is destroyed last
// and can still run the endpoint's close in the destructor.
struct Client {
  Loop loop;
  std::shared_ptr<Endpoint> ep;
  Client() {
    auto e = loop.run(quic::make_facility()->bind(loop.ex(), endpoint_config(3, false)));
    // gtest's ASSERT macros return from the calling function and cannot be used in a constructor,
    // so a failed bind ends the test program instead.
    if (!e) std::abort();
    ep = *e;
  }
  // Runs the close to its end while the loop still exists. Tests declare the Client after its
  // PeerProcess, so on leaving the scope the client closes before the process object goes.
  ~Client() { loop.run(ep->close()); }
};

}  // namespace

// The peer echoes frames and counts them per connection; the second one reaches --close-after 2,
// and it closes with code 7 and reason "bye", which both ends then report.
TEST(QuicTwoProcesses, EchoesChannelFramesAndClosesWithThePeersCode) {
  PeerProcess peer({kPeer, "--secret", kServerSecret, "--close-after", "2", "--close-code", "7", "--close-reason", "bye"});
  auto r = ready_of(peer);
  ASSERT_TRUE(r);
  Client c;
  // The lambda object, and with it the captured references, lives until this full expression ends.
  // The coroutine must therefore be run within it, not stored and run later.
  auto why = c.loop.run([&]() -> awaitable<ConnectionError> {
    auto connecting = co_await c.ep->connect(addr_of(*r), "mirel-quic/1");
    EXPECT_TRUE(connecting);
    auto est = co_await (*connecting)->handshake();
    EXPECT_TRUE(est);
    auto conn = est->connection;
    EXPECT_EQ(conn->remote_node_id(), r->node);
    auto bi = co_await conn->open_bi();
    Bytes first(1, 0x11);  // the rpc channel's tag
    auto f1 = frame("one");
    // Tag and first frame leave in one write of 8 bytes: 1 tag, 4 length and 3 payload.
    first.insert(first.end(), f1.begin(), f1.end());
    EXPECT_TRUE(co_await bi->send->write_all(first));
    // The echo has no tag, since just the opening side sends one: 4 length bytes and 3 of payload.
    Bytes back(7);
    EXPECT_TRUE(co_await bi->recv->read_exact(back));
    EXPECT_EQ(back, frame("one"));
    // The second frame triggers the peer's close. Its echo is not read, because the close may
    // overtake it.
    EXPECT_TRUE(co_await bi->send->write_all(frame("two")));
    co_return co_await conn->closed();
  }());
  EXPECT_EQ(why.kind, ConnectionError::Kind::ApplicationClosed);
  EXPECT_EQ(why.code, 7u);
  EXPECT_EQ(why.reason, Bytes({'b', 'y', 'e'}));
  ASSERT_TRUE(peer.wait_line("accepted " + c.ep->node_id().to_string()));
  ASSERT_TRUE(peer.wait_line("stream 11 early=false"));
  // Tag 11, three payload bytes, and "one" in hex.
  ASSERT_TRUE(peer.wait_line("frame 11 3 6f6e65"));
  EXPECT_EQ(peer.finish(), 0);
}

// QUIC uses the smaller of the two advertised idle time-outs, so the peer's 1000 ms also governs
// the client's side.
TEST(QuicTwoProcesses, APeerWithAShortIdleTimeoutThatGoesSilentTimesOut) {
  PeerProcess peer({kPeer, "--secret", kServerSecret, "--idle-timeout-ms", "1000"});
  auto r = ready_of(peer);
  ASSERT_TRUE(r);
  Client c;
  auto conn = c.loop.run([&]() -> awaitable<std::shared_ptr<Connection>> {
    auto connecting = co_await c.ep->connect(addr_of(*r), "mirel-quic/1");
    auto est = co_await (*connecting)->handshake();
    co_return est ? est->connection : nullptr;
  }());
  ASSERT_TRUE(conn);
  // A client can complete its handshake before the server does. This line shows the peer process
  // has completed its own before it is frozen.
  ASSERT_TRUE(peer.wait_line("accepted "));
  ::kill(peer.pid(), SIGSTOP);  // silent: it neither answers nor closes
  // A stopped process keeps its UDP socket bound, so packets still find an open port and no
  // refusal comes back; the idle timer is what ends the connection.
  auto why = c.loop.run(conn->closed());
  EXPECT_EQ(why.kind, ConnectionError::Kind::TimedOut);
  ::kill(peer.pid(), SIGCONT);
  // Depends on the SIGCONT above: a stopped process can neither read its input nor exit.
  EXPECT_EQ(peer.finish(), 0);
}

// Each round has a fresh server and one dialler process that dials twice through the same
// endpoint: the first dial earns a session ticket, the second sends its hello as early data.
TEST(QuicTwoProcesses, ZeroRttIsAcceptedOrRejectedAsThePeerChooses) {
  for (bool reject : {false, true}) {
    SCOPED_TRACE(reject);
    std::vector<std::string> args{kPeer, "--secret", kServerSecret};
    if (reject) args.push_back("--reject-0rtt");
    PeerProcess server(args);
    auto r = ready_of(server);
    ASSERT_TRUE(r);
    PeerProcess dialer({kPeer, "--secret", kDialerSecret, "--dial", r->node.to_string() + "@" + to_string(TransportAddr(r->addr)),
                        "--dial-times", "2"});
    ASSERT_TRUE(dialer.wait_line("dialled " + r->node.to_string() + " zero_rtt=unavailable"));
    // The payload "hello" is 5 bytes long. In the rejecting round the second echo answers the
    // hello that dial_hello() sent again on a new stream.
    ASSERT_TRUE(dialer.wait_line("echo 5"));
    ASSERT_TRUE(dialer.wait_line("dialled " + r->node.to_string() + " zero_rtt=" + (reject ? "rejected" : "accepted")));
    ASSERT_TRUE(dialer.wait_line("echo 5"));
    EXPECT_EQ(dialer.finish(), 0);
    EXPECT_EQ(server.finish(), 0);
    // Exactly two frames reached the server: a rejected early stream never arrives.
    int frames = 0;
    // rfind with position 0 is a prefix test: tag 10, 5 payload bytes. One hello per dial gives 2
    // in both rounds.
    for (auto& l : server.lines()) frames += l.rfind("frame 10 5 ", 0) == 0;
    EXPECT_EQ(frames, 2);
  }
}

// GnuTLS writes session secrets to the file named by SSLKEYLOGFILE and logs to standard error at
// GNUTLS_DEBUG_LEVEL. Both variables are set for both processes, and neither channel may reveal a
// key.
TEST(QuicTwoProcesses, NoSecretIsWrittenWithKeyLogAndDebugVariablesSet) {
  // The process id keeps test runs that overlap from sharing a directory.
  auto dir = std::filesystem::temp_directory_path() / ("mirel-quic-keylog-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto keylog = dir / "keys.log";
  std::vector<std::string> env{"SSLKEYLOGFILE=" + keylog.string(), "GNUTLS_DEBUG_LEVEL=9"};
  PeerProcess server({kPeer, "--secret", kServerSecret}, env);
  auto r = ready_of(server);
  ASSERT_TRUE(r);
  PeerProcess dialer({kPeer, "--secret", kDialerSecret, "--dial", r->node.to_string() + "@" + to_string(TransportAddr(r->addr)),
                      "--dial-times", "2"},
                     env);
  ASSERT_TRUE(dialer.wait_line("echo 5"));
  // Waits for the second dial too, so a resumed handshake is covered as well as a full one.
  ASSERT_TRUE(dialer.wait_line("echo 5"));
  EXPECT_EQ(dialer.finish(), 0);
  EXPECT_EQ(server.finish(), 0);
  // Checked after both processes have exited, when nothing can write the file any more.
  EXPECT_FALSE(std::filesystem::exists(keylog));
  // GnuTLS's own library constructor logs a few start-up notices before main (CPU
  // features, its config file); from then on its logging is silenced. No line may carry
  // key material, and none may come from the handshakes.
  for (auto* p : {&dialer, &server}) {
    std::string err = p->stderr_text();
    std::istringstream lines(err);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
      ++n;
      EXPECT_EQ(line.rfind("gnutls[2]: ", 0), 0u) << line;
      for (const char* word : {"secret", "SECRET", "key", "KEY", "handshake", "HSK"})
        EXPECT_EQ(line.find(word), std::string::npos) << line;
    }
    // A bound on the number of lines also catches handshake logging that happens to use none of
    // the words above.
    EXPECT_LE(n, 10) << err;
  }
  std::filesystem::remove_all(dir);
}

namespace {

// Dials the peer and opens one stream whose tag byte is `tag`.
struct Dialled {
  // Filled in order as dial_channel() proceeds, so a null member tells which step failed: no
  // connection at all, or a connection without a stream.
  std::shared_ptr<Connection> conn;
  std::shared_ptr<SendStream> send;
  std::shared_ptr<RecvStream> recv;
};

// Uses EXPECT with an explicit co_return, because ASSERT's plain return is not allowed in a
// coroutine. The address is taken by value and lives in the coroutine frame; the endpoint must
// outlive the call.
awaitable<Dialled> dial_channel(Endpoint& ep, EndpointAddr to, uint8_t tag) {
  Dialled d;
  auto connecting = co_await ep.connect(to, "mirel-quic/1");
  EXPECT_TRUE(connecting);
  if (!connecting) co_return d;
  auto est = co_await (*connecting)->handshake();
  EXPECT_TRUE(est);
  if (!est) co_return d;
  d.conn = est->connection;
  auto bi = co_await d.conn->open_bi();
  EXPECT_TRUE(bi);
  if (!bi) co_return d;
  d.send = std::move(bi->send);
  d.recv = std::move(bi->recv);
  // A newly opened stream becomes visible to the peer when data arrives on it; this byte makes the
  // peer register the channel and print its "stream" line.
  EXPECT_TRUE(co_await d.send->write_all(Bytes(1, tag)));
  co_return d;
}

// Holds the stream by shared pointer across the suspension. A failed read is recorded, and the
// buffer is still returned for the caller to compare.
awaitable<Bytes> read_n(std::shared_ptr<RecvStream> r, size_t n) {
  Bytes b(n);
  auto ok = co_await r->read_exact(b);
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().display());
  co_return b;
}

// Builds the NODEID@IP:PORT form that --dial parses.
std::string dial_arg(const Ready& r) { return r.node.to_string() + "@" + to_string(TransportAddr(r.addr)); }

}  // namespace

// A restarted peer with the same key derives the same reset secret, so its answer to a
// connection it no longer knows is a stateless reset the dialler recognises at once.
TEST(QuicTwoProcesses, ARestartedPeerAnswersWithAResetTheDiallerRecognises) {
  // The order matters: establish a connection, kill the server, start another with the same key on
  // the same address, then send something.
  PeerProcess first({kPeer, "--secret", kServerSecret});
  auto r = ready_of(first);
  ASSERT_TRUE(r);
  Client c;
  auto d = c.loop.run(dial_channel(*c.ep, addr_of(*r), 0x10));
  ASSERT_TRUE(d.conn);
  ASSERT_TRUE(first.wait_line("stream 10 early=false"));
  ::kill(first.pid(), SIGKILL);  // gone without a word
  // Collects the dead process before the next one starts, so its UDP port is free to be bound
  // again.
  first.finish();
  // Binds the address the client is still sending to. With another port the client's packets would
  // not reach the new process.
  PeerProcess second({kPeer, "--secret", kServerSecret, "--bind", to_string(TransportAddr(r->addr))});
  ASSERT_TRUE(ready_of(second));
  // A stateless reset is sent in answer to a packet, so the client has to send first. Success here
  // means that its transport took the bytes, not that anyone received them.
  EXPECT_TRUE(c.loop.run(d.send->write_all(frame("anyone?"))));
  auto why = c.loop.run(d.conn->closed(), std::chrono::seconds(60));
  EXPECT_EQ(why.kind, ConnectionError::Kind::Reset) << why.display();
  EXPECT_EQ(second.finish(), 0);
}

// The commands that later tests drive the peer with, and the lines it answers with.
TEST(QuicTwoProcesses, TheTestPeersCommandsWriteFinishAndReportAsItsUsageSays) {
  // With --record nothing is echoed, so the bytes the client reads below come from the commands
  // alone.
  PeerProcess peer({kPeer, "--secret", kServerSecret, "--record"});
  auto r = ready_of(peer);
  ASSERT_TRUE(r);
  Client c;
  auto d = c.loop.run(dial_channel(*c.ep, addr_of(*r), 0x11));
  ASSERT_TRUE(d.conn);
  ASSERT_TRUE(c.loop.run(d.send->write_all(frame("one"))));
  ASSERT_TRUE(peer.wait_line("frame 11 3 6f6e65"));

  // Length 10 with a 2-byte prefix leaves 8 filler dots, and the 4 length bytes make the write 14
  // bytes.
  peer.send("frame 11 10 6869");  // "hi", then filler
  EXPECT_EQ(c.loop.run(read_n(d.recv, 14)), frame("hi........"));
  EXPECT_TRUE(peer.wait_line("sent 11 14"));
  // A frame written by hand: little-endian length 1, then 0x41, which is "A"; 5 bytes in all.
  peer.send("raw 11 0100000041");
  EXPECT_EQ(c.loop.run(read_n(d.recv, 5)), frame("A"));
  EXPECT_TRUE(peer.wait_line("sent 11 5"));
  peer.send("frame 99 1");
  EXPECT_TRUE(peer.wait_line("error no stream 99"));

  // A frame over the cap is read and thrown away; the stream goes on.
  Bytes big(4 + 5000000, 0x41);
  // 5000000 is 0x4c4b40, stored lowest byte first; it exceeds the default --max-frame of 4194304.
  big[0] = 0x40, big[1] = 0x4b, big[2] = 0x4c, big[3] = 0x00;  // 5000000
  ASSERT_TRUE(c.loop.run(d.send->write_all(std::move(big))));
  EXPECT_TRUE(peer.wait_line("oversized 11 5000000"));
  // Shows that exactly the announced bytes were drained: one too many or too few, and this header
  // would be misread.
  ASSERT_TRUE(c.loop.run(d.send->write_all(frame("two"))));
  EXPECT_TRUE(peer.wait_line("frame 11 3 74776f"));

  peer.send("finish 11");
  auto end = c.loop.run([&]() -> awaitable<bool> {
    uint8_t b[16];
    auto n = co_await d.recv->read_some(b);
    // A successful read of 0 bytes marks the end; an error makes this false as well.
    co_return n && !*n;  // the end of the peer's direction
  }());
  EXPECT_TRUE(end);
  EXPECT_TRUE(d.send->finish());
  EXPECT_TRUE(peer.wait_line("end 11 fin"));
  // The newline must come back escaped, or the peer's "closed" report would break into two output
  // lines.
  const std::string reason = "bye\nnow";
  d.conn->close(7, std::span(reinterpret_cast<const uint8_t*>(reason.data()), reason.size()));
  EXPECT_TRUE(peer.wait_line("closed 7 (bye\\x0anow)"));
  EXPECT_EQ(peer.finish(), 0);
}

TEST(QuicTwoProcesses, TheTestPeerClosesOnAcceptAndLimitsStreams) {
  {
    PeerProcess peer({kPeer, "--secret", kServerSecret, "--close-on-accept", "--close-code", "9", "--close-reason", "later"});
    auto r = ready_of(peer);
    ASSERT_TRUE(r);
    Client c;
    auto why = c.loop.run([&]() -> awaitable<ConnectionError> {
      auto connecting = co_await c.ep->connect(addr_of(*r), "mirel-quic/1");
      auto est = co_await (*connecting)->handshake();
      // The peer's close can reach the client before or after its handshake completes; both ways
      // lead to the same error.
      if (!est) co_return est.error();
      co_return co_await est->connection->closed();
    }());
    EXPECT_EQ(why.kind, ConnectionError::Kind::ApplicationClosed) << why.display();
    EXPECT_EQ(why.code, 9u);
    EXPECT_EQ(why.reason, Bytes({'l', 'a', 't', 'e', 'r'}));
    EXPECT_EQ(peer.finish(), 0);
  }
  // A limit of 0 gives the client no stream credit, so its open_bi() has to stay pending.
  PeerProcess peer({kPeer, "--secret", kServerSecret, "--max-streams", "0"});
  auto r = ready_of(peer);
  ASSERT_TRUE(r);
  Client c;
  auto opened = c.loop.run([&]() -> awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto connecting = co_await c.ep->connect(addr_of(*r), "mirel-quic/1");
    auto est = co_await (*connecting)->handshake();
    // A failed handshake returns true, so it cannot pass for the blocked stream the test expects.
    if (!est) co_return true;
    // The first operation to finish wins and the other is cancelled; index 0 means the stream
    // opened, index 1 that 300 ms passed.
    auto raced = co_await (est->connection->open_bi() || sleep_for(300ms));
    co_return raced.index() == 0;
  }());
  EXPECT_FALSE(opened);
  EXPECT_EQ(peer.finish(), 0);
}

TEST(QuicTwoProcesses, TheTestPeerMovesAGivenAmountAsABenchmarkReference) {
  PeerProcess server({kPeer, "--secret", kServerSecret, "--count"});
  auto r = ready_of(server);
  ASSERT_TRUE(r);
  {
    PeerProcess dialer({kPeer, "--secret", kDialerSecret, "--dial", dial_arg(*r), "--send-bytes", "1000000"});
    auto done = dialer.wait_line("done ");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->rfind("done 1000000 ", 0), 0u) << *done;
    EXPECT_EQ(dialer.finish(), 0);
    // 15 * 65536 is 983040, so the sixteenth frame carries 16960. No counts command was sent: the
    // peer prints this line itself when the connection ends.
    EXPECT_TRUE(server.wait_line("counted 16 1000000"));  // 15 frames of 65536 bytes and the rest
  }
  PeerProcess dialer({kPeer, "--secret", kDialerSecret, "--dial", dial_arg(*r), "--take-bytes", "200"});
  // The stream must be registered before a command can name its tag.
  ASSERT_TRUE(server.wait_line("stream 12 early="));
  // Each frame is 4 length bytes and 96 of payload, so two make the 200 bytes the dialler waits
  // for.
  server.send("frames 12 2 96");
  EXPECT_TRUE(dialer.wait_line("done 200 "));
  EXPECT_EQ(dialer.finish(), 0);
  EXPECT_EQ(server.finish(), 0);
}

// The connect-time reference: full handshakes one after another from one running dialler,
// each its own connection to the peer, each reported with its time.
TEST(QuicTwoProcesses, TheTestPeerTimesFullHandshakesFromOneRunningProcess) {
  PeerProcess server({kPeer, "--secret", kServerSecret});
  auto r = ready_of(server);
  ASSERT_TRUE(r);
  PeerProcess dialer({kPeer, "--secret", kDialerSecret, "--dial", dial_arg(*r), "--handshakes", "3"});
  // The dialling process prints a ready line too. Its node id identifies it at the server, as each
  // handshake's endpoint uses the same key.
  auto me = ready_of(dialer);
  ASSERT_TRUE(me);
  for (int i = 0; i < 3; ++i) {
    auto line = dialer.wait_line("handshake ");
    ASSERT_TRUE(line) << i;
    char* end = nullptr;
    double ms = std::strtod(line->c_str() + 10, &end);
    // Skipping the 10 characters of "handshake " leaves just the number. For "handshake 1.234" the
    // size is 15 and the dot is at 11, so the difference 4 means the dot and three decimals.
    EXPECT_TRUE(ms > 0 && *end == '\0' && line->size() - line->find('.') == 4) << *line;
    ASSERT_TRUE(server.wait_line("accepted " + me->node.to_string())) << i;
  }
  EXPECT_EQ(dialer.finish(), 0);
  // The process has exited, so no waiting is needed to see that there is no fourth line.
  EXPECT_FALSE(dialer.wait_line("handshake ", std::chrono::milliseconds(0)));
  EXPECT_EQ(server.finish(), 0);
  // These two options exclude each other, and parse() exits with status 2 before binding anything.
  PeerProcess both({kPeer, "--secret", kDialerSecret, "--dial", dial_arg(*r), "--handshakes", "1", "--send-bytes", "1"});
  EXPECT_EQ(both.finish(), 2);
}

TEST(QuicTwoProcesses, TheTestPeerDescribesItselfAndRefusesUnknownOptions) {
  PeerProcess help({kPeer, "--help"});
  EXPECT_EQ(help.finish(), 0);
  std::string text;
  for (auto& l : help.lines()) text += l + "\n";
  // Samples of the text that tests in other languages rely on.
  for (const char* part : {"Output lines", "Commands", "sent <tag> <n>", "closed <code> (<reason>)", "--max-streams N",
                           "--handshakes N", "handshake <ms>"})
    EXPECT_NE(text.find(part), std::string::npos) << part;
  PeerProcess bad({kPeer, "--secret", kServerSecret, "--bogus"});
  EXPECT_EQ(bad.finish(), 2);
  EXPECT_NE(bad.stderr_text().find("unknown option --bogus"), std::string::npos);
}

namespace {
// Counts frames the transport has taken. The counter is atomic because the loop's thread raises it
// while the test's thread polls it.
awaitable<bool> write_frames_counted(std::shared_ptr<SendStream> send, int n, size_t size, std::atomic<int>* done) {
  for (int i = 0; i < n; ++i) {
    if (!co_await send->write_all(frame(std::string(size, 'p')))) co_return false;
    ++*done;
  }
  co_return true;
}
}  // namespace

TEST(QuicTwoProcesses, TheTestPeerPausesResumesResetsAndStopsAStream) {
  PeerProcess peer({kPeer, "--secret", kServerSecret, "--record"});
  auto r = ready_of(peer);
  ASSERT_TRUE(r);
  Client c;
  auto d = c.loop.run(dial_channel(*c.ep, addr_of(*r), 0x12));
  ASSERT_TRUE(d.conn);
  ASSERT_TRUE(c.loop.run(d.send->write_all(frame("x"))));
  ASSERT_TRUE(peer.wait_line("frame 12 1 78"));
  // A pause does not interrupt a read already waiting: the peer takes one more frame and then
  // stops before the next header.
  peer.send("pause 12");
  peer.send("counts");  // answered once the commands before it were carried out
  ASSERT_TRUE(peer.wait_line("counted "));

  // The peer reads no more: the writer stalls once the peer's window and its own send
  // buffer are full, long before 40 frames of 256 KiB.
  std::atomic<int> done{0};
  // 256 << 10 is 262144 bytes per frame, so 40 frames come to 10 MiB. The writer runs on the
  // client's loop while this thread watches its progress.
  auto writer = asio::co_spawn(c.loop.io, write_frames_counted(d.send, 40, 256 << 10, &done), asio::use_future);
  int seen = -1;
  while (seen != done.load()) {  // until a second passes without progress
    seen = done.load();
    std::this_thread::sleep_for(1s);
  }
  EXPECT_LT(done.load(), 40);
  peer.send("resume 12");
  ASSERT_EQ(writer.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(writer.get());
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(peer.wait_line("frame 12 262144 ")) << i;

  peer.send("stop 12 6");
  // STOP_SENDING takes a while to arrive, so writes are repeated, up to 200 times 10 ms apart,
  // until one fails.
  auto werr = c.loop.run([&]() -> awaitable<std::optional<WriteError>> {
    for (int i = 0; i < 200; ++i) {
      auto w = co_await d.send->write_all(frame("more"));
      if (!w) co_return w.error();
      co_await sleep_for(10ms);
    }
    co_return std::nullopt;
  }());
  ASSERT_TRUE(werr);
  EXPECT_EQ(werr->kind, WriteError::Kind::Stopped);  // (ngtcp2 0.12 does not hand over the peer's code)
  // Resets the peer's sending side; the client sees it as a read error that carries code 5.
  peer.send("reset 12 5");
  auto err = c.loop.run([&]() -> awaitable<std::optional<ReadError>> {
    Bytes one(1);
    auto rd = co_await d.recv->read_exact(one);
    if (rd) co_return std::nullopt;
    co_return rd.error();
  }());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, ReadError::Kind::Reset);
  EXPECT_EQ(err->code, 5u);
  EXPECT_EQ(peer.finish(), 0);
}
