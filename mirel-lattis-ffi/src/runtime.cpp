#include "mirel/lattis_ffi/runtime.hpp"

#include <stdexcept>
#include <thread>

#include "mirel/support/thread.hpp"

namespace mirel::lattis_ffi {

Runtime* build_runtime(std::size_t workers) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  auto rt = std::make_unique<Runtime>();
  rt->workers_ = workers;
  rt->keep_running_.emplace(rt->context_.get_executor());
  std::vector<std::thread> started;
  for (std::size_t i = 0; i < workers; ++i) {
    auto* ctx = &rt->context_;
    auto thread = support::spawn_thread("mirel-lattis", [ctx] {
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (const std::exception& e) {
          support::diag("[lattis-ffi] runtime worker caught an escaped failure: {}", e.what());
        } catch (...) {
          support::diag_line("[lattis-ffi] runtime worker caught an escaped failure");
        }
      }
    });
    if (!thread) {
      rt->keep_running_.reset();
      rt->context_.stop();
      for (auto& t : started) t.join();
      throw std::runtime_error("[lattis-ffi] creating the core runtime failed: " + thread.error().message());
    }
    started.push_back(std::move(*thread));
  }
  for (auto& t : started) t.detach();
  return rt.release();  // lives until the process ends
}

Runtime& runtime() {
  static auto* cell = new OnceCell<Runtime>();
  return cell->get_or_init([] { return build_runtime(); });
}

void TaskSet::track(std::shared_ptr<detail::TaskControl> task) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      std::erase_if(handles_, [](const auto& h) { return h->is_finished(); });
      handles_.push_back(std::move(task));
      return;
    }
  }
  task->abort();
}

void TaskSet::abort_all() {
  std::vector<std::shared_ptr<detail::TaskControl>> taken;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    taken.swap(handles_);
  }
  for (auto& task : taken) task->abort();
}

bool TaskSet::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t TaskSet::tracked() const {
  std::lock_guard lock(mutex_);
  return handles_.size();
}

void report_barrier_failure(std::string_view op) {
  support::diag("[lattis-ffi] {} panicked at the FFI boundary; returning default, app kept alive", op);
}

}  // namespace mirel::lattis_ffi
