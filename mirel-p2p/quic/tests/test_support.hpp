// Shared pieces of the QUIC tests: an event loop on its own threads and a way to run a
// coroutine on it from a test body with a generous deadline.
#pragma once

// g++ 12 misreads Asio's coroutine-frame allocator (aligned_new paired with the frame's
// sized delete) as a mismatch in some coroutines; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"


#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <asio/executor_work_guard.hpp>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include "mirel/p2p/endpoint.hpp"
#include "mirel/p2p/quic/facility.hpp"

// ASSERT_* cannot leave a coroutine; this one can (in coroutines returning nothing).
#define CO_ASSERT(cond)                              \
  do {                                               \
    if (!(cond)) {                                   \
      ADD_FAILURE() << "assertion failed: " #cond;   \
      co_return;                                     \
    }                                                \
  } while (0)

namespace mirel::p2p::qtest {

struct Loop {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  int n_;
  std::vector<std::thread> threads;
  explicit Loop(int n = 2) : n_(n) { start(); }
  void start() {
    for (int i = 0; i < n_; ++i) threads.emplace_back([this] { io.run(); });
  }
  // Runs a stopped loop again (a test that silenced a peer lets it close afterwards).
  void resume() {
    for (auto& t : threads)
      if (t.joinable()) t.join();
    threads.clear();
    io.restart();
    work.emplace(io.get_executor());
    start();
  }
  ~Loop() { stop(); }
  void stop() {
    work.reset();
    io.stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
  asio::any_io_executor ex() { return io.get_executor(); }

  template <typename T>
  T run(asio::awaitable<T> aw, std::chrono::seconds deadline = std::chrono::seconds(20)) {
    auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
    if (fut.wait_for(deadline) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      std::abort();
    }
    return fut.get();
  }
};

inline SecretKey secret(uint8_t seed) {
  std::array<uint8_t, 32> b;
  b.fill(seed);
  return SecretKey(b);
}

inline EndpointConfig endpoint_config(uint8_t seed, bool accept, const char* host = "127.0.0.1") {
  EndpointConfig c{secret(seed), {"mirel-quic/1"}, RelayMode::disabled(), {}, {}, {}, accept, true};
  c.transport.max_idle_timeout = std::chrono::seconds(20);
  c.transport.keep_alive_interval = std::chrono::seconds(5);
  c.bind_addrs = {asio::ip::udp::endpoint(asio::ip::make_address(host), 0)};
  return c;
}

inline EndpointAddr addr_of(const Endpoint& e) {
  EndpointAddr a{e.node_id(), {}};
  for (auto& t : e.addrs()) a.addrs.insert(t);
  return a;
}

using asio::awaitable;
using asio::use_awaitable;

inline Bytes pattern(size_t n, uint8_t salt = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + salt + (i >> 13));
  return b;
}

inline awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

// A server and a client endpoint, each on its own loop, so a test can hold the server.
struct Pair {
  Loop sloop{1};
  Loop loop;
  std::shared_ptr<Facility> facility = quic::make_facility();
  std::shared_ptr<Endpoint> server, client;

  explicit Pair(EndpointConfig scfg = endpoint_config(1, true), EndpointConfig ccfg = endpoint_config(2, false)) {
    server = bind(std::move(scfg), sloop);
    client = bind(std::move(ccfg), loop);
  }
  ~Pair() {
    // Close as the core does: the endpoints release their connections and sockets.
    loop.run(client->close());
    loop.run(server->close());
    // Both loops stop before either is destroyed: the server loop's threads may still be
    // posting completions into the client loop.
    sloop.stop();
    loop.stop();
  }
  std::shared_ptr<Endpoint> bind(EndpointConfig cfg, Loop& on) {
    auto e = on.run(facility->bind(on.ex(), std::move(cfg)));
    if (!e) {
      ADD_FAILURE() << e.error().display_chain();
      std::abort();
    }
    return *e;
  }
  // Dials the server and waits for both sides.
  std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> connect(std::string alpn = "mirel-quic/1") {
    return loop.run([&]() -> awaitable<std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>>> {
      auto connecting = co_await client->connect(addr_of(*server), alpn);
      EXPECT_TRUE(connecting) << (connecting ? "" : connecting.error().display_chain());
      auto est = co_await (*connecting)->handshake();
      EXPECT_TRUE(est) << (est ? "" : est.error().display());
      auto acc = co_await server->accept();
      EXPECT_TRUE(acc);
      co_return std::pair{est->connection, *acc};
    }());
  }
};

// Answers every lookup of one node with fixed addresses.
class FixedLookup : public AddressLookup {
 public:
  FixedLookup(PublicKey node, std::set<TransportAddr> addrs) : node_(node), addrs_(std::move(addrs)) {}
  std::unique_ptr<LookupStream> resolve(const PublicKey& node) override {
    if (node != node_) return nullptr;
    ++calls;
    return std::make_unique<Stream>(LookupItem{node_, addrs_, "fixed", std::nullopt});
  }
  std::atomic<int> calls{0};

 private:
  class Stream : public LookupStream {
   public:
    explicit Stream(LookupItem item) : item_(std::move(item)) {}
    awaitable<std::optional<LookupItem>> next() override {
      auto out = std::move(item_);
      item_.reset();
      co_return out;
    }

   private:
    std::optional<LookupItem> item_;
  };
  PublicKey node_;
  std::set<TransportAddr> addrs_;
};

inline awaitable<Bytes> read_all(RecvStream& r) {
  Bytes out;
  uint8_t buf[65536];
  for (;;) {
    auto n = co_await r.read_some(buf);
    EXPECT_TRUE(n) << (n ? "" : n.error().display());
    if (!n || !*n) co_return out;
    out.insert(out.end(), buf, buf + **n);
  }
}


}  // namespace mirel::p2p::qtest
