// What the relay end-to-end tests share: a dialling endpoint of the facility in this
// process, echoed frames on one stream, and the mirel-p2p-relay program with the test peer
// registered there.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include "../../relay/tests/relay_process.hpp"
#include "mirel/p2p/quic/facility.hpp"
#include "peer_process.hpp"
#include "test_support.hpp"

#ifndef MIREL_TEST_PEER
#error "MIREL_TEST_PEER must name the mirel-p2p-test-peer binary"
#endif

namespace mirel::p2p::qtest {

using namespace std::chrono_literals;
using relay::test::RelayProcess;

inline const std::string kPeer = MIREL_TEST_PEER;
inline const std::string kServerSecret(64, '1');

struct Dialler {
  Loop loop;
  std::shared_ptr<Endpoint> ep;
  explicit Dialler(RelayMode mode = RelayMode::disabled(), quic::FacilityOptions opts = {}, uint8_t seed = 3) {
    auto cfg = endpoint_config(seed, false);
    cfg.relay_mode = std::move(mode);
    auto e = loop.run(quic::make_facility(opts)->bind(loop.ex(), std::move(cfg)));
    if (!e) std::abort();
    ep = *e;
  }
  ~Dialler() { loop.run(ep->close()); }

  std::expected<std::shared_ptr<Connection>, std::string> dial(EndpointAddr to) {
    return loop.run([&]() -> awaitable<std::expected<std::shared_ptr<Connection>, std::string>> {
      auto connecting = co_await ep->connect(to, "mirel-quic/1");
      if (!connecting) co_return std::unexpected(connecting.error().display_chain());
      auto est = co_await (*connecting)->handshake();
      if (!est) co_return std::unexpected(est.error().display());
      co_return est->connection;
    }(), 40s);
  }
};

inline RelayUrl url_of(const RelayProcess& r) { return *RelayUrl::parse(r.url()); }

// Echoed frames on one stream: each sent, its echo read back and compared, in order.
struct Echo {
  Loop& loop;
  std::optional<BiStream> bi;
  int next = 0;
  Echo(Loop& l, Connection& c) : loop(l) {
    bi = loop.run([&]() -> awaitable<std::optional<BiStream>> {
      auto s = co_await c.open_bi();
      if (!s || !co_await s->send->write_all(Bytes(1, 0x11))) co_return std::nullopt;  // the rpc channel
      co_return std::move(*s);
    }());
  }
  bool frames(int n, std::size_t size = 100) {
    return loop.run([&]() -> awaitable<bool> {
      for (int i = 0; i < n; ++i, ++next) {
        auto f = frame(std::to_string(next) + std::string(size, '.'));
        if (!co_await bi->send->write_all(f)) co_return false;
        Bytes back(f.size());
        if (!co_await bi->recv->read_exact(back) || back != f) co_return false;
      }
      co_return true;
    }(), 60s);
  }
};

// A relay and a test peer registered there.
struct RelayedPeer {
  RelayProcess relay;
  PeerProcess peer{{kPeer, "--secret", kServerSecret, "--relay", relay.url()}};
  std::optional<Ready> r = ready_of(peer);
  bool ok() { return relay.port() != 0 && r && relay.wait_line("registered " + r->node.to_string()); }
};

inline bool is_relay(const std::optional<TransportAddr>& p) { return p && std::holds_alternative<RelayUrl>(*p); }
inline bool is_direct(const std::optional<TransportAddr>& p) { return p && !is_relay(p); }

// Waits, sending frames, until `cond` holds (or a generous deadline passes).
template <typename Cond>
bool frames_until(Echo& e, Cond cond) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!e.frames(5)) return false;
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace mirel::p2p::qtest
