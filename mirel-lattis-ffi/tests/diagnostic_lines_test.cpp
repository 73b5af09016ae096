// The lines the core writes on its failure and race paths, each path driven over the
// in-memory facility (its fail and hang knobs make the races exact) and each line compared
// whole: the 0-RTT early open, a channel's tag write, a second install of a live channel,
// the datagram reader's end, a failing network-change notice, local discovery on a
// facility endpoint that closed underneath, and the runtime's workers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <regex>
#include <sstream>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "core_harness.hpp"
#include "mirel/lattis_ffi/endpoint_shared.hpp"
#include "mirel/lattis_ffi/timings.hpp"

namespace mirel::lattis_ffi {
namespace {

using namespace testing;
using p2p::fake::ConnectionScript;

// The lines of `text` that begin with `prefix`, in order, without their newlines.
std::vector<std::string> lines_starting(const std::string& text, std::string_view prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

p2p::fake::FakeEndpoint& facility_endpoint(const std::shared_ptr<LattisEndpoint>& ep) {
  return dynamic_cast<p2p::fake::FakeEndpoint&>(*ep->shared()->endpoint);
}

// A core endpoint connected to a peer that keeps the channel streams for the test.
struct Link {
  std::shared_ptr<p2p::fake::FakeNetwork> net = p2p::fake::FakeNetwork::create();
  Peer peer{net, false};
  std::shared_ptr<LattisEndpoint> ep = bind_core(net);
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<LattisConnection> conn;

  // Connects and waits until the channel opener has opened all six channels.
  bool connect(const StderrCapture& err) {
    auto c = connect_core(ep, peer.addr(), rec);
    if (!c) return false;
    conn = *c;
    return err.wait_for("[lattis-ffi] All channels open\n");
  }
};

struct EarlyCase {
  const char* name;
  std::function<void(ConnectionScript&)> fault;  // on the 0-RTT connection from its start
  bool short_limit;                              // the early open's time limit shortened
  const char* line;                              // written once per channel, by name
};

// A 0-RTT dial whose early opens all fail: one line per channel in index order, none is
// installed, and once the verdict accepts 0-RTT the connect opens every channel afresh.
TEST(DiagnosticLines, EarlyOpenFailuresSkipEachChannel) {
  const EarlyCase cases[] = {
      {"open_bi error",
       [](ConnectionScript& s) { s.open_bi_error = p2p::ConnectionError::transport_error(1, "no streams"); }, false,
       "[lattis-ffi] 0-RTT early open_bi failed for {}"},
      {"open_bi time-out", [](ConnectionScript& s) { s.open_bi_hangs = true; }, true,
       "[lattis-ffi] 0-RTT early open_bi failed for {}"},
      {"tag write error",
       [](ConnectionScript& s) { s.write_error = p2p::WriteError{p2p::WriteError::Kind::Stopped, 5, {}}; }, false,
       "[lattis-ffi] 0-RTT early tag write failed for {}"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::optional<ScopedTimingsForTesting> shorter;
    if (k.short_limit) {
      Timings t;
      t.early_open_stream = std::chrono::milliseconds(100);
      shorter.emplace(t);
    }
    StderrCapture err;
    auto net = p2p::fake::FakeNetwork::create();
    Peer peer(net);
    auto ep = bind_core(net);
    {
      // A first connection leaves the session ticket that makes the next dial 0-RTT.
      auto first = connect_core(ep, peer.addr(), std::make_shared<Recorder>());
      ASSERT_TRUE(first);
      ASSERT_TRUE(err.wait_for("[lattis-ffi] All channels open\n"));
      (*first)->disconnect();
    }
    // The verdict waits while the early opens fail; then the connection is mended and
    // 0-RTT accepted.
    net->script([&](p2p::fake::Script& s) {
      s.zero_rtt_verdict = p2p::fake::ZeroRttVerdict::Hang;
      k.fault(s.dialled);
    });
    LattisConnectOptions early;
    early.zero_rtt_early_open = true;
    early.timeout_ms = 60000;
    auto rec = std::make_shared<Recorder>();
    auto pending = std::async(std::launch::async, [&] { return connect_core(ep, peer.addr(), rec, early); });
    ASSERT_TRUE(err.wait_for(fmt::format(fmt::runtime(k.line), "input-reliable") + "\n")) << err.text();
    auto zero_rtt_conn = facility_endpoint(ep).connections().back();
    net->script([](p2p::fake::Script& s) { s.dialled = {}; });
    zero_rtt_conn->script([](ConnectionScript& s) { s = {}; });
    net->script([](p2p::fake::Script& s) { s.zero_rtt_verdict = p2p::fake::ZeroRttVerdict::Accept; });
    auto c = pending.get();
    ASSERT_TRUE(c) << c.error().display();
    EXPECT_EQ((*c)->zero_rtt(), ZeroRttOutcome::Accepted);
    ASSERT_TRUE(wait_until([&] { return err.count("[lattis-ffi] All channels open\n") == 2; }));

    auto text = err.text();
    std::vector<std::string> failed;
    for (auto ch : kAllChannels) failed.push_back(fmt::format(fmt::runtime(k.line), channel_name(ch)));
    EXPECT_EQ(lines_starting(text, "[lattis-ffi] 0-RTT early "), failed);
    auto accepted = lines_starting(text, "[lattis-ffi] 0-RTT accepted");
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_TRUE(std::regex_match(accepted[0], std::regex(R"(\[lattis-ffi\] 0-RTT accepted \(0 early channels, \d+ms\))")))
        << accepted[0];
    EXPECT_FALSE(err.has("0-RTT early channels\n"));  // nothing installed from the early open
    // Control and rpc by the connect after the verdict, the rest by the channel opener.
    auto after = text.substr(text.find("[lattis-ffi] 0-RTT accepted"));
    std::vector<std::string> opened;
    for (auto ch : kAllChannels) {
      opened.push_back(fmt::format("[lattis-ffi] Channel '{}' opened (tag=0x{:02x})", channel_name(ch), channel_tag(ch)));
    }
    EXPECT_EQ(lines_starting(after, "[lattis-ffi] Channel '"), opened);
    ASSERT_TRUE(send_on(*c, LattisChannel::InputReliable, text_bytes("after")));
    ASSERT_TRUE(rec->wait_messages(1));
    EXPECT_EQ(rec->messages()[0], std::make_pair(LattisChannel::InputReliable, text_bytes("after")));
  }
}

struct TagWriteCase {
  const char* name;
  std::function<void(ConnectionScript&)> fault;
};

// Opening a channel whose tag byte cannot be written: the line, StreamFailed, no entry
// left behind, and the next open succeeds on a new stream.
TEST(DiagnosticLines, AFailedTagWriteFailsTheOpen) {
  const TagWriteCase cases[] = {
      {"write error", [](ConnectionScript& s) { s.write_error = p2p::WriteError{p2p::WriteError::Kind::Stopped, 5, {}}; }},
      {"write time-out", [](ConnectionScript& s) { s.write_hangs = true; }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    StderrCapture err;
    Link link;
    ASSERT_TRUE(link.connect(err));
    // The peer ends the streams channel's stream; the reader prunes the channel.
    ASSERT_TRUE(link.peer.stream(0x12)->send->finish());
    ASSERT_TRUE(err.wait_for("[lattis-ffi] stream streams: pruned dead sender\n"));
    // Shortened only now, so that the connect's own opens keep the full limit; the open's
    // own open_bi completes at once, only the tag write waits.
    Timings t;
    t.open_stream = std::chrono::milliseconds(1000) * kSlowdown;
    ScopedTimingsForTesting shorter(t);
    auto fake = fake_of(link.conn);
    fake->script(k.fault);
    auto failed = block_on(link.conn->open_channel(LattisChannel::Streams));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "stream failed: could not open the streams channel");
    EXPECT_EQ(lines_starting(err.text(), "[lattis-ffi] streams: "),
              std::vector<std::string>{"[lattis-ffi] streams: failed to write tag byte"});
    EXPECT_EQ(std::get<1>(link.conn->shared()->lookup_sender(0x12)), nullptr);

    fake->script([](ConnectionScript& s) { s = {}; });
    ASSERT_TRUE(send_on(link.conn, LattisChannel::Streams, text_bytes("again")));
    auto second = link.peer.stream(0x12, 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->read_frame(), text_bytes("again"));
  }
}

// Installing a stream for a channel that is already live keeps the live stream and its
// reader. The connection's own openers never do this (the tag lock serialises them and
// the early channels are installed before anything else can open), so the install is
// called directly.
TEST(DiagnosticLines, ASecondInstallKeepsTheLiveStream) {
  StderrCapture err;
  Link link;
  ASSERT_TRUE(link.connect(err));
  auto shared = link.conn->shared();
  auto live = std::get<1>(shared->lookup_sender(0x13));
  ASSERT_TRUE(live);
  auto extra = block_on(shared->connection_ptr()->open_bi());
  ASSERT_TRUE(extra);
  auto kept = shared->install(LattisChannel::Metadata, std::move(extra->send), std::move(extra->recv));
  EXPECT_EQ(kept, live);
  EXPECT_EQ(err.count("[lattis-ffi] metadata: tag 0x13 installed during the open\n"), 1u);
  EXPECT_EQ(err.count("[lattis-ffi] Channel 'metadata' opened (tag=0x13)\n"), 1u);
  ASSERT_TRUE(send_on(link.conn, LattisChannel::Metadata, text_bytes("same stream")));
  EXPECT_EQ(link.peer.stream(0x13)->read_frame(), text_bytes("same stream"));
}

// The transport reports an error to the datagram reader: the reader writes its line and
// ends, the connection stays up, and its end is left to the close watcher.
TEST(DiagnosticLines, TheDatagramReaderEndsOnATransportError) {
  StderrCapture err;
  Link link;
  ASSERT_TRUE(link.connect(err));
  auto lost = p2p::ConnectionError::of(p2p::ConnectionError::Kind::TimedOut);
  auto fake = fake_of(link.conn);
  fake->script([&](ConnectionScript& s) { s.read_datagram_error = lost; });
  ASSERT_TRUE(err.wait_for("[lattis-ffi] datagram loop ended: timed out\n"));
  EXPECT_FALSE(link.conn->close_reason());
  ASSERT_TRUE(send_on(link.conn, LattisChannel::Rpc, text_bytes("still up")));
  EXPECT_EQ(link.peer.stream(0x11)->read_frame(), text_bytes("still up"));

  fake->end(lost, lost);
  auto reason = LattisCloseReason::from_connection_error(lost);
  auto label = link.peer.endpoint()->node_id().short_label();
  ASSERT_TRUE(err.wait_for(fmt::format("[lattis-ffi] connection to {} ended: {}\n", label, reason.debug())));
  ASSERT_TRUE(wait_until([&] { return link.rec->closes().size() == 1; }));
  EXPECT_EQ(link.rec->closes()[0], reason);
  EXPECT_EQ(err.count("[lattis-ffi] datagram loop ended: timed out\n"), 1u);
}

// A notice that fails inside the facility is written and never reaches the caller. (The
// other form, for a cancelled task, cannot happen: nothing aborts the notice's task and
// the runtime is never shut down.)
TEST(DiagnosticLines, AFailingNetworkChangeNotice) {
  StderrCapture err;
  auto net = p2p::fake::FakeNetwork::create();
  auto ep = bind_core(net);
  net->script([](p2p::fake::Script& s) { s.network_change_failure = "netlink socket gone"; });
  block_on(ep->network_change());
  net->script([](p2p::fake::Script& s) { s.network_change_failure.reset(); });
  block_on(ep->network_change());
  EXPECT_EQ(lines_starting(err.text(), "[lattis-ffi] network_change"),
            std::vector<std::string>{"[lattis-ffi] network_change task failed: netlink socket gone"});
  EXPECT_EQ(facility_endpoint(ep).network_changes(), 1u);
}

// The facility's endpoint closed on its own while the core's endpoint is still open:
// local discovery cannot attach, says so once, and still succeeds (not retried).
TEST(DiagnosticLines, LocalDiscoveryOnAFacilityEndpointClosedUnderneath) {
  StderrCapture err;
  auto net = p2p::fake::FakeNetwork::create();
  auto ep = bind_core(net);
  block_on(ep->shared()->endpoint->close());
  EXPECT_TRUE(ep->enable_local_discovery());
  EXPECT_TRUE(ep->enable_local_discovery());
  EXPECT_FALSE(ep->is_closed());
  EXPECT_EQ(lines_starting(err.text(), "[lattis-ffi] endpoint closed before mDNS"),
            std::vector<std::string>{"[lattis-ffi] endpoint closed before mDNS could attach: endpoint closed"});
  EXPECT_FALSE(err.has("mDNS local discovery active"));
  EXPECT_EQ(facility_endpoint(ep).lookups().size(), 1u);
}

// A handler that lets a failure escape onto the runtime: the worker writes the line and
// goes on, so the runtime keeps all its workers. No task of the core lets a failure
// escape (each task's end takes it), so the handlers are posted directly.
TEST(DiagnosticLines, ARuntimeWorkerSurvivesAnEscapedFailure) {
  StderrCapture err;
  auto& rt = runtime();
  asio::post(rt.executor(), [] { throw std::runtime_error("stray handler"); });
  asio::post(rt.executor(), [] { throw 42; });
  ASSERT_TRUE(err.wait_for("[lattis-ffi] runtime worker caught an escaped failure: stray handler\n"));
  ASSERT_TRUE(err.wait_for("[lattis-ffi] runtime worker caught an escaped failure\n"));

  // Every worker still runs: as many handlers as workers, each holding its worker until
  // all of them have started.
  struct Rendezvous {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t arrived = 0;
  };
  auto meet = std::make_shared<Rendezvous>();
  const auto workers = rt.worker_count();
  const auto limit = std::chrono::seconds(60);
  for (std::size_t i = 0; i < workers; ++i) {
    asio::post(rt.worker_executor(i), [meet, workers, limit] {
      std::unique_lock lock(meet->mutex);
      ++meet->arrived;
      meet->cv.notify_all();
      meet->cv.wait_for(lock, limit, [&] { return meet->arrived >= workers; });
    });
  }
  std::unique_lock lock(meet->mutex);
  EXPECT_TRUE(meet->cv.wait_for(lock, limit, [&] { return meet->arrived >= workers; }));
}

}  // namespace
}  // namespace mirel::lattis_ffi
