// The core's channels against the QUIC facility alone, both talking to the real test peer
// program over loopback, interleaved round by round in one run:
//  - one channel, 64 KiB frames each way (receive budget on, credit returned as each frame
//    arrives): rates and ratio (goals: at least 0.9, and at least 1 Gbit/s). Each direction
//    runs on a connection of its own, as the reference's do: the core sends on a fresh
//    connection to the counting peer and receives on another from a fresh peer process;
//  - connect until control and rpc are open against the facility's handshake alone:
//    medians and ratio (goal: at most 1.2);
//  - 1 KiB frames, each send awaited, against awaited facility writes: frames per second
//    and ratio (goal: at least 0.5). The facility's writes are awaited on the thread that runs
//    its endpoint, and so are the core's (a task on the connection's worker); the same sends
//    from a thread outside the runtime are printed too.
// The facility side is the test peer's dialling mode (--send-bytes/--take-bytes) and, for
// the handshake, a facility endpoint in this process. Every run is checked first (every
// frame and byte counted at the receiver); an incomplete run is printed as such, never as
// a rate. MIREL_BENCH_MIB sets the megabytes each way (default 256), MIREL_BENCH_ROUNDS the
// rounds (default 3), MIREL_BENCH_SMALL_FRAMES the 1 KiB frames per round (default 20000).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 on Asio's coroutine frames

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "mirel/lattis_ffi/conn_shared.hpp"
#include "mirel/lattis_ffi/connection.hpp"
#include "mirel/lattis_ffi/endpoint.hpp"
#include "mirel/lattis_ffi/endpoint_shared.hpp"
#include "mirel/lattis_ffi/receive_budget.hpp"
#include "mirel/lattis_ffi/runtime.hpp"
#include "mirel/p2p/quic/facility.hpp"
#include "peer_process.hpp"

using namespace mirel::lattis_ffi;
using mirel::p2p::qtest::PeerProcess;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint64_t kFrame = 65536;
constexpr std::uint64_t kSmall = 1024;
constexpr std::uint64_t kBudget = 16u << 20;
constexpr int kConnectRounds = 20;
constexpr int kConnectWarmUp = 2;
const auto kLong = std::chrono::seconds(120);

template <typename T>
T block_on(asio::awaitable<T> body) {
  return asio::co_spawn(asio::make_strand(runtime().executor()), std::move(body), asio::use_future).get();
}

std::uint64_t env_or(const char* name, std::uint64_t dflt) {
  const char* v = std::getenv(name);
  if (!v || !*v) return dflt;
  return std::strtoull(v, nullptr, 10);
}

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Counts what arrives and gives the credit back at once; a frame that is not the peer's
// filler (0x2e bytes) marks the run as corrupt.
class Counter final : public LattisConnectionListener {
 public:
  void on_message(LattisChannel channel, Bytes data) override {
    // Compared against a filler block: a byte-by-byte check cost the core's side a visible
    // part of its receive time, which the reference (counting only) does not pay.
    static const Bytes filler(kFrame, 0x2e);
    bool good = true;
    for (std::size_t at = 0; at < data.size() && good; at += filler.size()) {
      const std::size_t n = std::min(filler.size(), data.size() - at);
      good = std::memcmp(data.data() + at, filler.data(), n) == 0;
    }
    if (!good) corrupt_ = true;
    bytes_ += data.size();
    const auto charge = receive_charge(channel, data.size());
    std::shared_ptr<ConnShared> conn;
    {
      std::lock_guard lock(mutex_);
      conn = conn_.lock();
    }
    if (conn) (void)conn->release_received(charge.kind, charge.amount);
    if (frames_.fetch_add(1) + 1 == target_.load()) {
      std::lock_guard lock(mutex_);
      reached_.notify_all();
    }
  }
  void on_datagram(Bytes) override {}
  void on_closed(LattisCloseReason) override {}

  void attach(const std::shared_ptr<ConnShared>& conn) {
    std::lock_guard lock(mutex_);
    conn_ = conn;
  }
  std::uint64_t frames() const { return frames_; }
  // Waits until `n` frames have arrived or `deadline` passes (without polling, which would
  // take the CPU from the threads being measured).
  void wait_frames(std::uint64_t n, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    target_ = n;
    reached_.wait_until(lock, deadline, [&] { return frames_.load() >= n; });
  }
  std::uint64_t bytes() const { return bytes_; }
  bool corrupt() const { return corrupt_; }

 private:
  std::mutex mutex_;
  std::weak_ptr<ConnShared> conn_;
  std::condition_variable reached_;
  std::atomic<std::uint64_t> frames_{0}, bytes_{0}, target_{0};
  std::atomic<bool> corrupt_{false};
};

// The accepting test peer in counting mode, with the totals it must have counted so far.
struct CountingPeer {
  PeerProcess proc;
  std::string node;
  std::string address;
  std::uint64_t frames = 0, bytes = 0;

  CountingPeer() : proc({MIREL_TEST_PEER, "--secret", std::string(64, 'a'), "--count"}) {
    if (auto ready = proc.wait_line("ready ")) {
      node = ready->substr(6, 64);
      address = ready->substr(71);
    }
  }
  // Reads what the peer prints (its "sent" lines would otherwise fill the pipe and stall
  // it) on a thread of its own while `body` runs; `body` may only send commands.
  template <typename F>
  void draining(F body) {
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      while (!stop) (void)proc.wait_line(std::string(1, '\x7f'), std::chrono::milliseconds(50));
    });
    body();
    stop = true;
    reader.join();
  }
  // Waits until the peer has counted `n` more frames of `size` bytes; false when it counted
  // something else or not all of them in time.
  bool expect(std::uint64_t n, std::uint64_t size) {
    frames += n;
    bytes += n * size;
    const auto deadline = Clock::now() + kLong;
    while (Clock::now() < deadline) {
      proc.send("counts");
      auto line = proc.wait_line("counted ");
      if (!line) return false;
      const auto sp = line->find(' ', 8);
      const std::uint64_t f = std::stoull(line->substr(8, sp - 8));
      const std::uint64_t b = std::stoull(line->substr(sp + 1));
      if (f >= frames) return f == frames && b == bytes;
    }
    return false;
  }
};

// A dialling test peer moving data on the streams channel (tag 12).
std::vector<std::string> dialler(const CountingPeer& peer, std::vector<std::string> extra) {
  std::vector<std::string> a{MIREL_TEST_PEER, "--secret", std::string(64, 'b'), "--dial",
                             peer.node + "@" + peer.address, "--tag", "12"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// The bytes of a dialler's "done <bytes> <ms>" line, or nothing.
std::optional<std::uint64_t> done_bytes(const std::optional<std::string>& line) {
  if (!line) return std::nullopt;
  return std::stoull(line->substr(5, line->find(' ', 5) - 5));
}

struct Rates {
  std::vector<double> ours, ref;
  void add(double o, double r) {
    ours.push_back(o);
    ref.push_back(r);
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Sends `n` frames of `size` bytes on the streams channel, each send awaited, from a thread
// outside the core runtime (as the Node layer's threads call), or from a task on the worker
// that runs the connection and its facility endpoint, as the facility's own writes are
// awaited on the thread that runs them.
bool core_send(LattisEndpoint& ep, LattisConnection& c, std::uint64_t n, std::uint64_t size, bool on_worker = false) {
  auto body = [](LattisConnection* conn, std::uint64_t count, std::uint64_t len) -> asio::awaitable<bool> {
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!co_await conn->send(LattisChannel::Streams, Bytes(len, 0x2e))) co_return false;
    }
    co_return true;
  };
  if (!on_worker) return block_on(body(&c, n, size));
  auto task = spawn_on(ep.shared()->home, body(&c, n, size));
  auto outcome = block_on(task.join());
  return outcome.value.value_or(false);
}

// One connect through the facility alone, handshake completed: its seconds, or nothing.
// Timed on the calling thread, as the core's connects are, so that both include the hand-over
// to a runtime thread and back.
std::optional<double> facility_handshake(mirel::p2p::Endpoint& ep, const mirel::p2p::EndpointAddr& addr) {
  auto body = [](mirel::p2p::Endpoint* e, mirel::p2p::EndpointAddr a) -> asio::awaitable<bool> {
    auto connecting = co_await e->connect(std::move(a), "mirel-quic/1");
    if (!connecting) co_return false;
    auto est = co_await (*connecting)->handshake();
    if (!est) co_return false;
    est->connection->close(0, {});
    co_return true;
  };
  const auto start = Clock::now();
  if (!block_on(body(&ep, addr))) return std::nullopt;
  return secs(Clock::now() - start);
}

int run() {
  const std::uint64_t total = env_or("MIREL_BENCH_MIB", 256) << 20;
  const std::uint64_t frames = total / kFrame;
  const int rounds = static_cast<int>(std::max<std::uint64_t>(env_or("MIREL_BENCH_ROUNDS", 3), 1));
  const std::uint64_t small = std::max<std::uint64_t>(env_or("MIREL_BENCH_SMALL_FRAMES", 20000), 1);

  CountingPeer peer;
  if (peer.node.empty()) {
    std::printf("mirel_lattis_ffi_channel_bench: incomplete run, the test peer did not start\n");
    return 1;
  }
  LattisEndpointConfig config{Bytes(32, 9), {LattisRelayMode::Kind::Disabled, {}}};
  auto ep = block_on(LattisEndpoint::bind(config));
  if (!ep) {
    std::printf("mirel_lattis_ffi_channel_bench: incomplete run, bind failed: %s\n", ep.error().display().c_str());
    return 1;
  }
  const LattisPeerAddr addr{peer.node, {peer.address}, {}};

  Rates out, in, smalls;
  std::vector<double> outside_smalls;
  std::string failure;
  for (int r = 0; r < rounds && failure.empty(); ++r) {
    // The core: a fresh connection each round, so its streams channel is the peer's latest.
    auto counter = std::make_shared<Counter>();
    auto c = block_on((*ep)->connect_with(addr, {}, kBudget, counter));
    if (!c) {
      failure = "connect failed: " + c.error().display();
      break;
    }
    counter->attach((*c)->shared());
    auto t0 = Clock::now();
    if (!core_send(**ep, **c, frames, kFrame) || !peer.expect(frames, kFrame)) {
      failure = "the core's 64 KiB frames did not all arrive";
      break;
    }
    const double core_out = secs(Clock::now() - t0);

    // Receiving, as the reference does below: from a fresh peer process on a fresh
    // connection, not from the peer that has just taken the send run on this one.
    CountingPeer sender;
    if (sender.node.empty()) {
      failure = "the sending test peer did not start";
      break;
    }
    auto received = std::make_shared<Counter>();
    auto in_conn = block_on((*ep)->connect_with({sender.node, {sender.address}, {}}, {}, kBudget, received));
    if (!in_conn || !sender.proc.wait_line("stream 12")) {
      failure = "the core's receiving connection did not open its channel";
      break;
    }
    received->attach((*in_conn)->shared());
    double core_in = 0;
    sender.draining([&] {
      const auto start = Clock::now();
      sender.proc.send("frames 12 " + std::to_string(frames) + " " + std::to_string(kFrame));
      received->wait_frames(frames, start + kLong);
      core_in = secs(Clock::now() - start);
    });
    if (received->frames() != frames || received->bytes() != total || received->corrupt()) {
      failure = "the peer's 64 KiB frames did not all arrive intact at the core";
      break;
    }
    (*in_conn)->disconnect();

    t0 = Clock::now();
    if (!core_send(**ep, **c, small, kSmall, true) || !peer.expect(small, kSmall)) {
      failure = "the core's 1 KiB frames did not all arrive";
      break;
    }
    const double core_small = secs(Clock::now() - t0);
    t0 = Clock::now();
    if (!core_send(**ep, **c, small, kSmall) || !peer.expect(small, kSmall)) {
      failure = "the core's 1 KiB frames sent from outside the runtime did not all arrive";
      break;
    }
    const double outside_small = secs(Clock::now() - t0);
    (*c)->disconnect();
    c->reset();

    // The facility alone, through the dialling test peer.
    PeerProcess send_ref(dialler(peer, {"--send-bytes", std::to_string(total), "--frame-size", std::to_string(kFrame)}));
    auto send_done = send_ref.wait_line("done ", kLong);
    if (done_bytes(send_done) != total || !peer.expect(frames, kFrame)) {
      failure = "the facility's 64 KiB frames did not all arrive";
      break;
    }
    const double ref_out = std::stod(send_done->substr(send_done->rfind(' ') + 1)) / 1000;

    // A fresh peer of the same program sends to the facility.
    CountingPeer source;
    PeerProcess take_ref(dialler(source, {"--take-bytes", std::to_string(frames * (kFrame + 4))}));
    if (source.node.empty() || !take_ref.wait_line("dialled ") || !source.proc.wait_line("stream 12")) {
      failure = "the facility's receiving dial did not open its channel";
      break;
    }
    std::optional<std::string> take_done;
    double ref_in = 0;
    source.draining([&] {
      const auto start = Clock::now();
      source.proc.send("frames 12 " + std::to_string(frames) + " " + std::to_string(kFrame));
      take_done = take_ref.wait_line("done ", kLong);
      ref_in = secs(Clock::now() - start);
    });
    if (done_bytes(take_done) != frames * (kFrame + 4)) {
      failure = "the facility's receiving dial did not take every byte";
      break;
    }

    PeerProcess small_ref(dialler(peer, {"--send-bytes", std::to_string(small * kSmall), "--frame-size", std::to_string(kSmall)}));
    auto small_done = small_ref.wait_line("done ", kLong);
    if (done_bytes(small_done) != small * kSmall || !peer.expect(small, kSmall)) {
      failure = "the facility's 1 KiB frames did not all arrive";
      break;
    }
    const double ref_small = std::stod(small_done->substr(small_done->rfind(' ') + 1)) / 1000;

    out.add(static_cast<double>(total) * 8 / core_out / 1e9, static_cast<double>(total) * 8 / ref_out / 1e9);
    in.add(static_cast<double>(total) * 8 / core_in / 1e9, static_cast<double>(total) * 8 / ref_in / 1e9);
    smalls.add(static_cast<double>(small) / core_small, static_cast<double>(small) / ref_small);
    outside_smalls.push_back(static_cast<double>(small) / outside_small);
  }

  // Connect: the core until control and rpc are open, against the facility's handshake.
  std::vector<double> core_connect, ref_connect;
  auto facility = mirel::p2p::quic::make_facility();
  mirel::p2p::EndpointConfig fconfig{.secret_key = mirel::p2p::SecretKey(std::array<std::uint8_t, 32>{7}),
                                     .alpns = {"mirel-quic/1"},
                                     .relay_mode = mirel::p2p::RelayMode::disabled(),
                                     .lookups = {},
                                     .transport = {},
                                     .bind_addrs = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)},
                                     .accept_incoming = false,
                                     .accept_zero_rtt = true};
  auto fep = block_on(facility->bind(runtime().executor(), fconfig));
  auto node = mirel::p2p::PublicKey::parse(peer.node);
  const auto colon = peer.address.rfind(':');
  const mirel::p2p::EndpointAddr faddr{
      node ? *node : mirel::p2p::PublicKey{},
      {asio::ip::udp::endpoint(asio::ip::make_address(peer.address.substr(0, colon)),
                               static_cast<unsigned short>(std::stoul(peer.address.substr(colon + 1))))}};
  if (!fep || !node) failure = failure.empty() ? "the facility endpoint could not be set up" : failure;
  for (int i = 0; i < kConnectWarmUp + kConnectRounds && failure.empty(); ++i) {
    const auto start = Clock::now();
    auto c = block_on((*ep)->connect_with(addr, {}, kBudget, std::make_shared<Counter>()));
    const double core_s = secs(Clock::now() - start);
    if (!c) {
      failure = "a connect failed: " + c.error().display();
      break;
    }
    (*c)->disconnect();
    auto ref_s = facility_handshake(**fep, faddr);
    if (!ref_s) {
      failure = "a facility handshake failed";
      break;
    }
    if (i >= kConnectWarmUp) {
      core_connect.push_back(core_s * 1000);
      ref_connect.push_back(*ref_s * 1000);
    }
  }
  if (fep) block_on((*fep)->close());
  block_on((*ep)->wait_shutdown());

  if (!failure.empty()) {
    std::printf("mirel_lattis_ffi_channel_bench: incomplete run, %s\n", failure.c_str());
    return 1;
  }
  const double mib = static_cast<double>(total) / (1 << 20);
  const double co = median(out.ours), ro = median(out.ref), ci = median(in.ours), ri = median(in.ref);
  std::printf("one channel, %.0f MiB of 64 KiB frames each way, median of %d rounds:\n", mib, rounds);
  std::printf("  core -> peer %.2f Gbit/s, facility -> peer (reference) %.2f Gbit/s, ratio %.2f\n", co, ro, co / ro);
  std::printf("  peer -> core %.2f Gbit/s, peer -> facility (reference) %.2f Gbit/s, ratio %.2f\n", ci, ri, ci / ri);
  const bool rate_met = std::min(co, ci) >= 1.0 && std::min(co / ro, ci / ri) >= 0.9;
  std::printf("  goal at least 0.9 and 1 Gbit/s each way: %s\n", rate_met ? "met" : "NOT met");
  const double cc = median(core_connect), rc = median(ref_connect);
  std::printf("connect until control and rpc are open: median %.2f ms; facility handshake (reference) %.2f ms;"
              " ratio %.2f (goal at most 1.2: %s) over %d connects\n",
              cc, rc, cc / rc, cc / rc <= 1.2 ? "met" : "NOT met", kConnectRounds);
  const double cs = median(smalls.ours), rs = median(smalls.ref);
  std::printf("1 KiB frames each awaited, %llu per round: core %.0f frames/s, awaited facility writes (reference)"
              " %.0f frames/s, ratio %.2f (goal at least 0.5: %s)\n",
              static_cast<unsigned long long>(small), cs, rs, cs / rs, cs / rs >= 0.5 ? "met" : "NOT met");
  const double os = median(outside_smalls);
  std::printf("  the same sends from a thread outside the core runtime (each a hand-over to its worker and back):"
              " %.0f frames/s, ratio %.2f\n",
              os, os / rs);
  return 0;
}

}  // namespace

int main() {
  // The core's diagnostic lines (one per connect and close) would drown the results.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 2);
  ::close(null);
  const int rc = run();
  std::fflush(stdout);
  // The core runtime is never shut down; end like the host process does.
  ::_exit(rc);
}
