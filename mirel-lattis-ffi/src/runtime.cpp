/*
 * Provides the process-wide core runtime, with one io_context for each worker thread, built on
 * first use and kept until the process ends. Work started on a worker stays on its context, while
 * other threads spread theirs round robin. Alongside it are a set for aborting tracked tasks
 * together and a stderr writer that needs no heap.
 */
#include "mirel/lattis_ffi/runtime.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "mirel/support/thread.hpp"

namespace mirel::lattis_ffi {

// Counts the CPUs this thread may run on, so a process pinned to 2 of 16 gets 2 workers. The
// fallback may report 0 when the number is unknown, hence the minimum of 1.
std::size_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// The runtime whose worker this thread is, and its context there; null elsewhere.
thread_local const Runtime* tl_runtime = nullptr;
thread_local asio::io_context* tl_context = nullptr;

}  // namespace

asio::any_io_executor Runtime::executor() {
  if (tl_runtime == this) return tl_context->get_executor();
  return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->get_executor();
}

Runtime* build_runtime(std::size_t workers) {
  if (workers == 0) workers = available_cpus();
  auto rt = std::make_unique<Runtime>();
  for (std::size_t i = 0; i < workers; ++i) {
    rt->contexts_.push_back(std::make_unique<asio::io_context>(1));
    // Holds the context open, so that run() does not return while there is nothing to do.
    rt->keep_running_.emplace_back(rt->contexts_.back()->get_executor());
  }
  std::vector<std::thread> started;
  for (std::size_t i = 0; i < workers; ++i) {
    const Runtime* owner = rt.get();
    auto* ctx = rt->contexts_[i].get();
    auto thread = support::spawn_thread("mirel-lattis", [owner, ctx] {
      tl_runtime = owner;
      tl_context = ctx;
      // An exception thrown by a handler leaves run() but does not stop the context, so the loop
      // enters it again and the remaining handlers still run.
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
      // Workers already started use contexts owned by rt, so they must be stopped and joined
      // before the throw frees it. Destroying a thread that is still joinable would also terminate
      // the process.
      rt->keep_running_.clear();
      for (auto& c : rt->contexts_) c->stop();
      for (auto& t : started) t.join();
      throw std::runtime_error("[lattis-ffi] creating the core runtime failed: " + thread.error().message());
    }
    started.push_back(std::move(*thread));
  }
  for (auto& t : started) t.detach();
  return rt.release();  // lives until the process ends
}

namespace {

OnceCell<Runtime>& runtime_cell() {
  // Allocated and not freed, so detached workers can still use the runtime while static objects
  // are destroyed at exit.
  static auto* cell = new OnceCell<Runtime>();
  return *cell;
}

}  // namespace

Runtime& runtime() {
  return runtime_cell().get_or_init([] { return build_runtime(); });
}

Runtime* built_runtime() { return runtime_cell().get(); }

void TaskSet::track(std::shared_ptr<detail::TaskControl> task) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      // Dropping finished handles on each call keeps the list from growing with every task ever
      // started. A task that arrives after abort_all is aborted at once instead of being kept.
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
    // The handles are swapped out so that the aborts run without the lock; an abort that leads
    // back into this set would otherwise deadlock.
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

void write_line_nothrow(std::initializer_list<std::string_view> parts) noexcept {
  // A fixed buffer: the line must get out also when memory is exhausted.
  char buf[1024];
  std::size_t len = 0;
  for (auto part : parts) {
    // Keeps one byte free for the newline: text beyond 1023 bytes is cut, and later parts then
    // copy nothing.
    std::size_t n = std::min(part.size(), sizeof buf - 1 - len);
    std::memcpy(buf + len, part.data(), n);
    len += n;
  }
  buf[len++] = '\n';
  const char* p = buf;
  while (len > 0) {
    // A write may take only part of the line, so the loop sends the rest. Errors other than an
    // interrupt drop what is left.
    ssize_t n = ::write(STDERR_FILENO, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

void report_barrier_failure(std::string_view op) noexcept {
  write_line_nothrow({"[lattis-ffi] ", op, " panicked at the FFI boundary; returning default, app kept alive"});
}

}  // namespace mirel::lattis_ffi
