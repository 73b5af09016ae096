#include "binding_runtime.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "mirel/lattis_ffi/runtime.hpp"
#include "mirel/support/diag.hpp"
#include "mirel/support/thread.hpp"

namespace mirel::lattis_node {

namespace {

struct BindingRuntime {
  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  unsigned workers = 0;
};

lattis_ffi::OnceCell<BindingRuntime>& binding_cell() {
  static auto* cell = new lattis_ffi::OnceCell<BindingRuntime>();
  return *cell;
}

BindingRuntime* build() {
  auto rt = std::make_unique<BindingRuntime>();
  rt->keep_running.emplace(rt->context.get_executor());
  // The futures only wait on the core; a few threads are plenty.
  unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  unsigned started = 0;
  for (unsigned i = 0; i < workers; ++i) {
    auto* ctx = &rt->context;
    auto thread = support::spawn_thread("lattis-node", [ctx] {
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (const std::exception& e) {
          support::diag("[lattis-node] runtime worker caught an escaped failure: {}", e.what());
        } catch (...) {
          support::diag_line("[lattis-node] runtime worker caught an escaped failure");
        }
      }
    });
    if (!thread) continue;
    thread->detach();
    ++started;
  }
  if (started == 0) {
    // Nothing runs on the context; leaking it is harmless and avoids a destructor race.
    (void)rt.release();
    throw std::runtime_error("[lattis-node] creating the binding runtime failed");
  }
  rt->workers = started;
  return rt.release();  // lives until the process ends
}

// Where parked workers wait; never destroyed, since they wait in it while the process ends.
struct ParkingLot {
  std::mutex mutex;
  std::condition_variable arrived;
  std::condition_variable never;
  std::size_t parked = 0;
};

// A handler that parks the worker taking it for good.
void post_parking(ParkingLot& lot, const asio::any_io_executor& executor) {
  asio::post(executor, [&lot] {
    std::unique_lock lock(lot.mutex);
    ++lot.parked;
    lot.arrived.notify_all();
    for (;;) lot.never.wait(lock);
  });
}

void park_runtimes() {
  static auto* lot = new ParkingLot();
  std::size_t expected = 0;
  try {
    if (auto* rt = binding_cell().get()) {
      // The binding workers share one context: each takes one handler once it has finished
      // what it was running.
      for (unsigned i = 0; i < rt->workers; ++i) post_parking(*lot, rt->context.get_executor());
      expected += rt->workers;
    }
    if (auto* core = lattis_ffi::built_runtime()) {
      // Each core worker runs a context of its own.
      for (std::size_t i = 0; i < core->worker_count(); ++i) post_parking(*lot, core->worker_executor(i));
      expected += core->worker_count();
    }
  } catch (...) {
    // Out of memory at exit: park what could be asked, and end anyway.
  }
  // A worker stuck in a long call must not hold the exit up for good.
  std::unique_lock lock(lot->mutex);
  lot->arrived.wait_for(lock, std::chrono::seconds(5), [&] { return lot->parked >= expected; });
}

}  // namespace

asio::any_io_executor binding_executor() { return binding_cell().get_or_init(build).context.get_executor(); }

void park_runtimes_at_exit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Objects that the workers use and that are built on first use are built now, so that
    // their destructors, registered before the parking, run after it.
    (void)asio::system_category();
    (void)asio::error::get_misc_category();
    (void)asio::error::get_netdb_category();
    (void)asio::error::get_addrinfo_category();
    std::atexit(park_runtimes);
  });
}

}  // namespace mirel::lattis_node
