// Helpers shared by the core's tests.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "mirel/lattis_ffi/runtime.hpp"

namespace mirel::lattis_ffi::testing {

// Runs `body` on the core runtime and waits for its result (at most `limit`).
// (The result is handed over on the runtime's own threads, not through asio::use_future,
// whose system executor would outlive nothing at process exit.)
template <typename T>
T block_on(asio::awaitable<T> body, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto done = [promise](std::exception_ptr failure, T value) {
    if (failure) {
      promise->set_exception(failure);
    } else {
      promise->set_value(std::move(value));
    }
  };
  asio::co_spawn(asio::make_strand(runtime().executor()), std::move(body), std::move(done));
  if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("block_on: timed out");
  return future.get();
}

inline void block_on(asio::awaitable<void> body, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto wrapped = [](asio::awaitable<void> b) -> asio::awaitable<bool> {
    co_await std::move(b);
    co_return true;
  };
  block_on(wrapped(std::move(body)), limit);
}

// How much longer waits may take: ThreadSanitizer runs the core and the facility several
// times slower (a bulk transfer most of all).
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 4;
#else
inline constexpr int kSlowdown = 1;
#endif

// Waits until `cond` holds, polling; false when `limit` passes first.
inline bool wait_until(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(20) * kSlowdown) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace mirel::lattis_ffi::testing
