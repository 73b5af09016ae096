// Relayed against direct QUIC paths on loopback, with the real mirel-p2p-relay program:
//  - 64 KiB frames over a relay-only connection against a direct one in the same run
//    (rates and ratio, goal at least 0.3);
//  - small-frame round trips, median over each (goal: at most 1 ms added by the relay);
//  - switch-over while frames flow: the direct path (through a UDP forwarder of the bench's
//    own) dropped until the relay carries the frames, then allowed until direct carries
//    them again; median and range over repeats (goal under 3 s each way).
// Every run is checked first (all bytes arrived, content equal); an incomplete run is
// printed as such, never as a rate.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 on Asio's coroutine frames

#include <algorithm>
#include <asio/detached.hpp>
#include <cstdio>
#include <numeric>

#include "../mirel-p2p/relay/tests/relay_process.hpp"
#include "peer_process.hpp"
#include "test_support.hpp"
#include "udp_forwarder.hpp"

using namespace mirel::p2p;
using namespace mirel::p2p::qtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using mirel::p2p::relay::test::RelayProcess;

namespace {

constexpr size_t kTotal = 64u << 20;
constexpr size_t kFrame = 64u << 10;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double ms(Clock::duration d) { return secs(d) * 1000; }

uint64_t sum_of(const uint8_t* p, size_t n, uint64_t acc) {
  for (size_t i = 0; i < n; ++i) acc = acc * 31 + p[i];
  return acc;
}

// The accepting side: echoes every stream whose first byte is 'E'; on a stream whose first
// byte is 'S' it counts and sums everything up to the end, then answers with both.
awaitable<void> serve_stream(BiStream bi) {
  uint8_t kind = 0;
  if (!co_await bi.recv->read_exact({&kind, 1})) co_return;
  std::vector<uint8_t> buf(1 << 16);
  uint64_t total = 0, sum = 0;
  for (;;) {
    auto n = co_await bi.recv->read_some(buf);
    if (!n || !*n) break;
    if (kind == 'E') {
      if (!co_await bi.send->write_all(Bytes(buf.begin(), buf.begin() + static_cast<long>(**n)))) co_return;
      continue;
    }
    total += **n;
    sum = sum_of(buf.data(), **n, sum);
  }
  Bytes out(16);
  std::memcpy(out.data(), &total, 8);
  std::memcpy(out.data() + 8, &sum, 8);
  co_await bi.send->write_all(out);
  (void)bi.send->finish();
}

awaitable<void> serve(std::shared_ptr<Endpoint> ep) {
  for (;;) {
    auto c = co_await ep->accept();
    if (!c) co_return;
    asio::co_spawn(co_await asio::this_coro::executor,
                   [](std::shared_ptr<Connection> c) -> awaitable<void> {
                     for (;;) {
                       auto bi = co_await c->accept_bi();
                       if (!bi) co_return;
                       asio::co_spawn(co_await asio::this_coro::executor, serve_stream(std::move(*bi)), asio::detached);
                     }
                   }(*c),
                   asio::detached);
  }
}

std::shared_ptr<Endpoint> bind(Loop& loop, uint8_t seed, bool accept, RelayMode mode) {
  auto cfg = endpoint_config(seed, accept);
  cfg.relay_mode = std::move(mode);
  cfg.transport.max_concurrent_bidi_streams = accept ? std::optional<uint64_t>(100) : std::nullopt;
  auto e = loop.run(quic::make_facility()->bind(loop.ex(), std::move(cfg)));
  if (!e) {
    std::fprintf(stderr, "bind: %s\n", e.error().display_chain().c_str());
    std::exit(1);
  }
  return *e;
}

std::shared_ptr<Connection> dial(Loop& loop, Endpoint& ep, EndpointAddr to) {
  return loop.run([&]() -> awaitable<std::shared_ptr<Connection>> {
    auto connecting = co_await ep.connect(to, "mirel-quic/1");
    if (!connecting) co_return nullptr;
    auto est = co_await (*connecting)->handshake();
    co_return est ? est->connection : nullptr;
  }(), 60s);
}

// Sends kTotal bytes in 64 KiB frames; the time, or nothing when the check failed.
std::optional<double> bulk(Loop& loop, Connection& c) {
  return loop.run([&]() -> awaitable<std::optional<double>> {
    auto bi = co_await c.open_bi();
    if (!bi || !co_await bi->send->write_all(Bytes(1, 'S'))) co_return std::nullopt;
    auto t0 = Clock::now();
    uint64_t sum = 0;
    for (size_t off = 0; off < kTotal; off += kFrame) {
      auto f = pattern(kFrame, static_cast<uint8_t>(off / kFrame));
      sum = sum_of(f.data(), f.size(), sum);
      if (!co_await bi->send->write_all(std::move(f))) co_return std::nullopt;
    }
    (void)bi->send->finish();
    Bytes answer(16);
    if (!co_await bi->recv->read_exact(answer)) co_return std::nullopt;
    double s = secs(Clock::now() - t0);
    uint64_t total = 0, got = 0;
    std::memcpy(&total, answer.data(), 8);
    std::memcpy(&got, answer.data() + 8, 8);
    if (total != kTotal || got != sum) co_return std::nullopt;
    co_return s;
  }(), 600s);
}

struct Echoer {
  Loop& loop;
  std::optional<BiStream> bi;
  Echoer(Loop& l, Connection& c) : loop(l) {
    bi = loop.run([&]() -> awaitable<std::optional<BiStream>> {
      auto s = co_await c.open_bi();
      if (!s || !co_await s->send->write_all(Bytes(1, 'E'))) co_return std::nullopt;
      co_return std::move(*s);
    }());
  }
  // One small frame there and back; its round trip, or nothing when it came back wrong.
  std::optional<Clock::duration> once(uint8_t salt) {
    return loop.run([&]() -> awaitable<std::optional<Clock::duration>> {
      auto f = pattern(64, salt);
      auto t0 = Clock::now();
      if (!co_await bi->send->write_all(f)) co_return std::nullopt;
      Bytes back(64);
      if (!co_await bi->recv->read_exact(back) || back != f) co_return std::nullopt;
      co_return Clock::now() - t0;
    }(), 60s);
  }
};

std::optional<double> median_rtt_ms(Echoer& e, int n) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) {
    auto d = e.once(static_cast<uint8_t>(i));
    if (!d) return std::nullopt;
    v.push_back(ms(*d));
  }
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool is_relay(const std::optional<TransportAddr>& p) { return p && std::holds_alternative<RelayUrl>(*p); }

// Frames go on until `cond` holds; the time it took, or nothing (a frame failed, or 30 s).
template <typename Cond>
std::optional<double> until(Echoer& e, Cond cond) {
  auto t0 = Clock::now();
  for (uint8_t i = 0; Clock::now() - t0 < 30s; ++i) {
    if (!e.once(i)) return std::nullopt;
    if (cond()) return secs(Clock::now() - t0);
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

void print_spread(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-34s median %.2f s, range %.2f .. %.2f s over %zu (goal < 3 s)\n", what, v[v.size() / 2], v.front(),
              v.back(), v.size());
}

}  // namespace

int main() {
  RelayProcess relay;
  if (relay.port() == 0) {
    std::printf("incomplete: the relay did not start\n");
    return 1;
  }
  auto r = *RelayUrl::parse(relay.url());
  Loop server_loop(2), client_loop(2);
  auto server = bind(server_loop, 1, true, RelayMode::custom({r}));
  auto client = bind(client_loop, 2, false, RelayMode::custom({r}));
  if (!relay.wait_line("registered " + server->node_id().to_string())) {
    std::printf("incomplete: the server did not register\n");
    return 1;
  }
  asio::co_spawn(server_loop.io, serve(server), asio::detached);
  auto direct_addr = *std::find_if(server->addrs().begin(), server->addrs().end(),
                                   [](auto& a) { return std::holds_alternative<asio::ip::udp::endpoint>(a); });
  auto relayed = dial(client_loop, *client, EndpointAddr{server->node_id(), {TransportAddr(r)}});
  auto direct = dial(client_loop, *client, EndpointAddr{server->node_id(), {direct_addr}});
  if (!relayed || !direct || !is_relay(relayed->selected_path()) || is_relay(direct->selected_path())) {
    std::printf("incomplete: a connection did not come up on its path\n");
    return 1;
  }

  // Each part prints its own result; any incomplete part makes the run's status 1.
  bool all_complete = true;
  auto t_direct = bulk(client_loop, *direct);
  auto t_relay = bulk(client_loop, *relayed);
  if (!t_direct || !t_relay) {
    all_complete = false;
    std::printf("64 KiB frames: incomplete run (not every byte arrived intact): direct %s, relay %s\n",
                t_direct ? "ok" : "failed", t_relay ? "ok" : "failed");
  } else {
    double mib = kTotal / double(1 << 20);
    std::printf("64 KiB frames, %.0f MiB: direct %.1f MiB/s, relay-only %.1f MiB/s, ratio %.2f (goal >= 0.3)\n", mib,
                mib / *t_direct, mib / *t_relay, *t_direct / *t_relay);
  }

  Echoer e_direct(client_loop, *direct), e_relay(client_loop, *relayed);
  double rtt_d = -1, rtt_r = -1;
  if (e_direct.bi && e_relay.bi) {
    rtt_d = median_rtt_ms(e_direct, 400).value_or(-1);
    rtt_r = median_rtt_ms(e_relay, 400).value_or(-1);
  }
  if (rtt_d < 0 || rtt_r < 0) {
    all_complete = false;
    std::printf("small-frame round trips: incomplete run\n");
  } else {
    std::printf("64-byte frame round trip, median of 400: direct %.3f ms, relay %.3f ms, added %.3f ms (goal <= 1 ms)\n",
                rtt_d, rtt_r, rtt_r - rtt_d);
  }

  // Switch-over: a connection with both paths, the direct one through a forwarder.
  Forwarder fw(std::get<asio::ip::udp::endpoint>(direct_addr));
  auto both = dial(client_loop, *client, EndpointAddr{server->node_id(), {TransportAddr(r), TransportAddr(fw.front())}});
  if (!both) {
    std::printf("switch-over: incomplete run (no connection)\n");
    return 1;
  }
  Echoer e(client_loop, *both);
  std::vector<double> to_relay, to_direct;
  bool complete = e.bi && until(e, [&] { return both->selected_path() && !is_relay(both->selected_path()); });
  for (int i = 0; complete && i < 5; ++i) {
    fw.drop(true);
    auto a = until(e, [&] { return is_relay(both->selected_path()); });
    fw.drop(false);
    auto b = a ? until(e, [&] { return both->selected_path() && !is_relay(both->selected_path()); }) : std::nullopt;
    if (!a || !b) complete = false;
    else to_relay.push_back(*a), to_direct.push_back(*b);
  }
  if (!complete) {
    all_complete = false;
    std::printf("switch-over: incomplete run (a frame failed or a switch took over 30 s)\n");
  } else {
    print_spread("switch-over direct -> relay:", to_relay);
    print_spread("switch-over relay -> direct:", to_direct);
  }
  client_loop.run(client->close());
  server_loop.run(server->close());
  return all_complete ? 0 : 1;
}
