// Shared pieces of the QUIC tests: an event loop on its own threads and a way to run a
// coroutine on it from a test body with a generous deadline.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <asio/executor_work_guard.hpp>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

#include "mirel/p2p/endpoint.hpp"
#include "mirel/p2p/quic/facility.hpp"

namespace mirel::p2p::quic::testing {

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

}  // namespace mirel::p2p::quic::testing
