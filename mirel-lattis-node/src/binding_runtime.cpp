#include "binding_runtime.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "mirel/lattis_ffi/runtime.hpp"
#include "mirel/support/diag.hpp"
#include "mirel/support/thread.hpp"

namespace mirel::lattis_node {

namespace {

struct BindingRuntime {
  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
};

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
  return rt.release();  // lives until the process ends
}

}  // namespace

asio::any_io_executor binding_executor() {
  static auto* cell = new lattis_ffi::OnceCell<BindingRuntime>();
  return cell->get_or_init(build).context.get_executor();
}

}  // namespace mirel::lattis_node
