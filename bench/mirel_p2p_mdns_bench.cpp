// What local discovery adds to a dial: a dial with local discovery and no address against a
// dial given the same peer's address (the reference), alternating in one run, each from a
// fresh endpoint, to the same test peer in a second network namespace joined by a veth pair
// (the mDNS test responder answers there). Prints the medians, the 95th percentiles, the
// difference of the medians (goal: at most 20 ms) and their ratio. Needs root (network
// namespaces); prints why it skipped otherwise.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "mirel/lattis_ffi/connection.hpp"
#include "mirel/lattis_ffi/endpoint.hpp"
#include "mirel/lattis_ffi/runtime.hpp"
#include "netns.hpp"
#include "peer_process.hpp"
#include "veth_pair.hpp"

using namespace mirel::lattis_ffi;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 20;
constexpr int kWarmUp = 2;

template <typename T>
T block_on(asio::awaitable<T> body) {
  return asio::co_spawn(asio::make_strand(runtime().executor()), std::move(body), asio::use_future).get();
}

class Quiet final : public LattisConnectionListener {
 public:
  void on_message(LattisChannel, std::vector<std::uint8_t>) override {}
  void on_datagram(std::vector<std::uint8_t>) override {}
  void on_closed(LattisCloseReason) override {}
};

// One dial from a fresh endpoint: its wall-clock milliseconds, or nothing when it failed or
// did not end on the LAN path.
std::optional<double> dial(const LattisPeerAddr& peer, bool discovery) {
  LattisEndpointConfig config{std::vector<std::uint8_t>(32, 9), {LattisRelayMode::Kind::Disabled, {}}};
  auto ep = block_on(LattisEndpoint::bind(config));
  if (!ep) return std::nullopt;
  LattisConnectOptions options;
  options.local_discovery = discovery;
  const auto start = Clock::now();
  auto c = block_on((*ep)->connect_with(peer, options, std::nullopt, std::make_shared<Quiet>(), nullptr, nullptr));
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const bool ok = c && (*c)->is_lan() && (*c)->is_direct();
  if (c) c->reset();
  block_on((*ep)->wait_shutdown());
  if (!ok) return std::nullopt;
  return ms;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// The whole run; the programs it starts end with it.
int run() {
  auto pair = mirel::testing::VethPair::create();
  if (!pair) {
    std::printf("mirel_p2p_mdns_bench: skipped, no veth pair (%s)\n", pair.error().c_str());
    return 0;
  }
  mirel::p2p::qtest::PeerProcess peer(
      pair->command({MIREL_TEST_PEER, "--secret", std::string(64, 'a'), "--bind", "10.77.0.2:0", "--count"}));
  auto ready = peer.wait_line("ready ");
  if (!ready) {
    std::printf("mirel_p2p_mdns_bench: incomplete run, the test peer did not start\n");
    return 1;
  }
  const std::string node = ready->substr(6, 64);
  const std::string port = ready->substr(ready->rfind(':') + 1);
  mirel::p2p::qtest::PeerProcess responder(pair->command({MIREL_TEST_MDNS, "--answer", node + "," + port + ",10.77.0.2"}));
  if (!responder.wait_line("ready")) {
    std::printf("mirel_p2p_mdns_bench: incomplete run, the responder did not start\n");
    return 1;
  }

  // The core's diagnostic lines (one per endpoint and dial) would drown the results.
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 2);
  const LattisPeerAddr given{node, {"10.77.0.2:" + port}, {}};
  const LattisPeerAddr discovered{node, {}, {}};
  std::vector<double> with_address, with_discovery;
  int failed = 0;
  for (int i = 0; i < kWarmUp + kRounds; ++i) {
    auto a = dial(given, false);
    auto d = dial(discovered, true);
    if (!a || !d) {
      ++failed;
      continue;
    }
    if (i >= kWarmUp) {
      with_address.push_back(*a);
      with_discovery.push_back(*d);
    }
  }
  ::dup2(saved, 2);
  ::close(saved);
  ::close(null);

  if (failed != 0) {
    std::printf("mirel_p2p_mdns_bench: incomplete run, %d of %d rounds had a dial that failed or missed the LAN path\n",
                failed, kWarmUp + kRounds);
    return 1;
  }
  const double a50 = percentile(with_address, 0.5), a95 = percentile(with_address, 0.95);
  const double d50 = percentile(with_discovery, 0.5), d95 = percentile(with_discovery, 0.95);
  std::printf("dial given the address (reference): median %.2f ms, p95 %.2f ms (%d dials)\n", a50, a95, kRounds);
  std::printf("dial by local discovery, no address: median %.2f ms, p95 %.2f ms (%d dials)\n", d50, d95, kRounds);
  std::printf("added by local discovery at the median: %.2f ms (goal at most 20 ms: %s); ratio %.2f\n", d50 - a50,
              d50 - a50 <= 20.0 ? "met" : "NOT met", d50 / a50);
  return 0;
}

}  // namespace

int main() {
  // Before any thread starts: the namespace is the process's.
  if (auto entered = mirel::testing::enter_new_network_namespace(); !entered) {
    std::printf("mirel_p2p_mdns_bench: skipped, no network namespace (%s)\n", entered.error().c_str());
    return 0;
  }
  const int rc = run();
  std::fflush(stdout);
  // The core runtime is never shut down; end like the host process does.
  ::_exit(rc);
}
