// The core runtime: one process-wide pool of worker threads ("mirel-lattis"), each running
// an Asio io_context of its own, built on first use and never shut down. On it: tasks that
// can be aborted and joined, the per-connection task set, run_task, and the panic barriers
// around the synchronous operations that the JavaScript layer calls.
//
// A task is a coroutine on one worker. A worker's context has one thread, so everything
// posted to it runs one at a time in order, as on a strand, without a strand's cost on every
// hand-over. Aborting a task is a request: it stops at its next wait (every wait of the core
// and of the facility honours terminal cancellation), or never starts when the abort came
// first. Its join outcome is then Cancelled.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "mirel/lattis_ffi/error.hpp"
#include "mirel/lattis_ffi/runtime_sync.hpp"
#include "mirel/support/diag.hpp"

namespace mirel::lattis_ffi {

class Runtime {
 public:
  // Where new work goes: on a worker thread, that worker's own context, so a task and what
  // it hands on stay on one thread; elsewhere, the next worker's context in turn. Each
  // worker runs a context of its own: a frame is handed between a task, the facility's
  // strand and back several times, and with one context shared by all workers every
  // hand-over woke another worker, which cost more than the work. Within one worker a
  // hand-over is a push onto its queue. An endpoint's connects, connections and facility
  // endpoint run on the worker it was bound on (EndpointShared::home); different endpoints
  // spread over the workers. No handler of the core or the facility waits for work it
  // handed over, which would then never run.
  asio::any_io_executor executor();
  // The i-th worker's context (i < worker_count()).
  asio::any_io_executor worker_executor(std::size_t i) { return contexts_[i]->get_executor(); }
  std::size_t worker_count() const { return contexts_.size(); }

 private:
  friend Runtime* build_runtime(std::size_t workers);
  // One per worker; built with the hint that one thread runs it, so work posted from that
  // thread joins its own queue without waking anybody.
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  // Keep the workers running while no task is queued; never released.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;
  std::atomic<std::size_t> next_{0};
};

// The CPUs this process may run on (its affinity mask), at least 1.
std::size_t available_cpus();

// Builds the runtime (workers_ threads; 0: one per available core). Throws
// std::runtime_error("[lattis-ffi] creating the core runtime failed: ...") when a worker
// cannot be started; nothing is left running then.
Runtime* build_runtime(std::size_t workers = 0);

// A cell that holds one value, built by the first call that needs it. Concurrent first
// calls build it once, the others wait for that build; a build that throws leaves the
// cell empty, so the next call tries again.
template <typename T>
class OnceCell {
 public:
  template <typename Build>
  T& get_or_init(Build&& build) {
    if (T* v = value_.load(std::memory_order_acquire)) return *v;
    std::lock_guard lock(mutex_);
    if (T* v = value_.load(std::memory_order_relaxed)) return *v;
    T* built = build();
    value_.store(built, std::memory_order_release);
    return *built;
  }

  // The value if it was built, else null; never builds it.
  T* get() const { return value_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<T*> value_{nullptr};
};

// Writes the parts and a newline to standard error in one write, without allocating
// (cut at 1 KiB); never throws.
void write_line_nothrow(std::initializer_list<std::string_view> parts) noexcept;

// The core runtime, built on first use. Throws as build_runtime() does.
Runtime& runtime();
// The core runtime if it was built, else null; never builds it.
Runtime* built_runtime();

// How a task ended.
template <typename T>
struct JoinOutcome {
  enum class Kind : std::uint8_t { Finished, Failed, Cancelled };
  Kind kind = Kind::Cancelled;
  std::optional<T> value;      // Finished
  std::exception_ptr failure;  // Failed: what escaped the task's body
};

template <typename T>
using TaskValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// What a task set and an abort handle need of a task, whatever its result type.
class TaskControl {
 public:
  virtual ~TaskControl() = default;
  virtual void abort() = 0;
  // Marks a task that has not been started yet as aborted: its body will never run.
  virtual void abort_before_start() = 0;
  virtual bool is_finished() const = 0;
};

template <typename T>
class TaskState final : public TaskControl, public WaitState, public std::enable_shared_from_this<TaskState<T>> {
 public:
  explicit TaskState(asio::any_io_executor ex) : executor(std::move(ex)) {}

  void abort() override {
    abort_requested.store(true, std::memory_order_release);
    // Signals and slots belong to the task's worker: emit there, and only while the task runs.
    asio::post(executor, [self = this->shared_from_this()] {
      if (!self->finished.load(std::memory_order_acquire)) self->signal.emit(asio::cancellation_type::terminal);
    });
  }

  void abort_before_start() override { abort_requested.store(true, std::memory_order_release); }

  bool is_finished() const override { return finished.load(std::memory_order_acquire); }

  // Records the outcome and resumes the joiners. A joiner on this worker resumes at once,
  // inside the task's end, rather than after a round through the worker's queue: a send's
  // caller then writes its next frame before the transport flushes, as the transport's own
  // writers do.
  void complete(std::exception_ptr failure, std::optional<T> value) {
    std::vector<std::unique_ptr<Completion>> joiners;
    {
      std::lock_guard lock(mutex);
      record(std::move(failure), std::move(value));
      while (!waiters.empty()) joiners.push_back(take_locked(waiters.front()));
    }
    for (auto& joiner : joiners) joiner->resume({});
  }

  void record(std::exception_ptr failure, std::optional<T> value) {
    JoinOutcome<T> out;
    if (!failure) {
      out.kind = JoinOutcome<T>::Kind::Finished;
      out.value = std::move(value);
    } else if (abort_requested.load(std::memory_order_acquire)) {
      out.kind = JoinOutcome<T>::Kind::Cancelled;
    } else {
      out.kind = JoinOutcome<T>::Kind::Failed;
      out.failure = std::move(failure);
    }
    outcome = std::move(out);
    finished.store(true, std::memory_order_release);
  }

  asio::any_io_executor executor;  // a worker's, which runs one thread
  asio::cancellation_signal signal;
  std::atomic<bool> abort_requested{false};
  std::atomic<bool> finished{false};
  std::optional<JoinOutcome<T>> outcome;  // under mutex
};

template <typename T>
asio::awaitable<TaskValue<T>> task_body(std::shared_ptr<TaskState<TaskValue<T>>> state, asio::awaitable<T> body) {
  // Entered from PendingTask::start's handler, already on the task's worker.
  if (state->abort_requested.load(std::memory_order_acquire)) {
    throw asio::system_error(asio::error::operation_aborted);
  }
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(body);
  }
}

}  // namespace detail

// The handle of a spawned task: join it once, or abort it. Releasing the handle leaves
// the task running (detached).
template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  // Waits for the task's end. Call once. Cancelling this wait leaves the task alone.
  asio::awaitable<JoinOutcome<T>> join() {
    auto state = state_;
    auto node = std::make_shared<detail::WaitNode>();
    auto enqueue = [state](detail::WaitNode&) { return !state->outcome.has_value(); };
    co_await detail::suspend(state, node, std::move(enqueue));
    std::lock_guard lock(state->mutex);
    co_return std::move(*state->outcome);
  }

  void abort() const {
    if (state_) state_->abort();
  }
  bool is_finished() const { return !state_ || state_->is_finished(); }
  std::shared_ptr<detail::TaskControl> control() const { return state_; }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {

// A task that has been made but not started: start() hands it to its worker.
template <typename T>
struct PendingTask {
  JoinHandle<TaskValue<T>> handle;
  std::shared_ptr<TaskState<TaskValue<T>>> state;
  asio::awaitable<T> body;

  // `in_place`: a spawner that holds no lock, on the task's worker, enters the body at once
  // (see TaskSet::spawn_joinable_in_place).
  JoinHandle<TaskValue<T>> start(bool in_place = false) && {
    using V = TaskValue<T>;
    auto done = [state = state](std::exception_ptr failure, V value) {
      state->complete(std::move(failure), failure ? std::nullopt : std::optional<V>(std::move(value)));
    };
    // Unless started in place, a new task never runs inside its spawner: spawners may hold a
    // lock the task takes (a channel's reader is started under the connection's state lock and
    // prunes itself under it when its stream has already failed). The start is deferred to the
    // task's worker, and co_spawn then enters the body there at once.
    auto begin = [state = state, body = std::move(body), done = std::move(done)]() mutable {
      asio::co_spawn(state->executor, task_body<T>(state, std::move(body)),
                     asio::bind_cancellation_slot(state->signal.slot(), asio::bind_executor(state->executor, std::move(done))));
    };
    if (in_place) {
      asio::dispatch(state->executor, std::move(begin));
    } else {
      asio::defer(state->executor, std::move(begin));
    }
    return std::move(handle);
  }
};

template <typename T>
PendingTask<T> make_task(asio::any_io_executor executor, asio::awaitable<T> body) {
  auto state = std::make_shared<TaskState<TaskValue<T>>>(std::move(executor));
  return PendingTask<T>{JoinHandle<TaskValue<T>>(state), state, std::move(body)};
}

}  // namespace detail

// Starts `body` as a task on `executor`, a worker's (Runtime::executor() or
// Runtime::worker_executor()): the task relies on its one thread for running one step at a
// time.
template <typename T>
JoinHandle<TaskValue<T>> spawn_on(asio::any_io_executor executor, asio::awaitable<T> body) {
  return detail::make_task(std::move(executor), std::move(body)).start();
}

// Starts `body` as a task on the core runtime (on this worker, when called from one).
template <typename T>
JoinHandle<TaskValue<T>> spawn(asio::awaitable<T> body) {
  return spawn_on(runtime().executor(), std::move(body));
}

// A task handle that aborts its task when released (a no-op once the task has ended).
template <typename T>
class AbortOnDrop {
 public:
  explicit AbortOnDrop(JoinHandle<T> handle) : handle_(std::move(handle)) {}
  AbortOnDrop(AbortOnDrop&&) noexcept = default;
  AbortOnDrop& operator=(AbortOnDrop&&) = delete;
  AbortOnDrop(const AbortOnDrop&) = delete;
  ~AbortOnDrop() { handle_.abort(); }

  asio::awaitable<JoinOutcome<T>> join() { return handle_.join(); }
  bool is_finished() const { return handle_.is_finished(); }

 private:
  JoinHandle<T> handle_;
};

// The background tasks of one connection. abort_all() aborts every task spawned so far
// and closes the set: a task spawned afterwards is aborted at once.
class TaskSet {
 public:
  // Tasks start on `home` (a worker's executor); without one, where spawn() starts them.
  explicit TaskSet(asio::any_io_executor home = {}) : home_(std::move(home)) {}

  // Starts `body` as a task of the set; it runs detached.
  void spawn(asio::awaitable<void> body) { spawn_joinable(std::move(body)); }

  // The same, with the task's handle. Into a closed set the task is aborted before its
  // body runs, and joining it gives Cancelled.
  template <typename T>
  JoinHandle<TaskValue<T>> spawn_joinable(asio::awaitable<T> body) {
    return start(std::move(body), false);
  }

  // The same for a spawner that holds no lock the task could take: called on the set's
  // worker, the body runs at once, up to its first wait, before this returns (elsewhere it
  // is handed to the worker). A send then reaches the transport without a round through the
  // worker's queue, so a frame written right after another joins it in the same packet
  // instead of following it alone.
  template <typename T>
  JoinHandle<TaskValue<T>> spawn_joinable_in_place(asio::awaitable<T> body) {
    return start(std::move(body), true);
  }

  void abort_all();
  bool is_closed() const;

 private:
  template <typename T>
  JoinHandle<TaskValue<T>> start(asio::awaitable<T> body, bool in_place) {
    auto task = detail::make_task(home_ ? home_ : runtime().executor(), std::move(body));
    if (is_closed()) {
      task.state->abort_before_start();
      return std::move(task).start();
    }
    // Tracked only once started: an abort must not reach a task whose start is under way.
    std::shared_ptr<detail::TaskControl> control = task.state;
    auto handle = std::move(task).start(in_place);
    track(std::move(control));
    return handle;
  }

 public:
  // Tasks tracked and not yet seen finished.
  std::size_t tracked() const;

 private:
  // Records a started task, or aborts it when the set closed meanwhile.
  void track(std::shared_ptr<detail::TaskControl> task);

  asio::any_io_executor home_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<detail::TaskControl>> handles_;
  bool closed_ = false;
};

// Runs `body` as a task on the core runtime (on `home` when given) and waits for it, so
// that a failure inside cannot reach the caller: a failed task gives Internal "<name>
// panicked" (after a diagnostic line), a cancelled one Internal "<name> was cancelled".
// When the caller stops waiting, the task is aborted.
template <typename T>
asio::awaitable<std::expected<T, LattisError>> run_task(std::string name,
                                                        asio::awaitable<std::expected<T, LattisError>> body,
                                                        asio::any_io_executor home = {}) {
  AbortOnDrop<std::expected<T, LattisError>> task(spawn_on(home ? home : runtime().executor(), std::move(body)));
  auto outcome = co_await task.join();
  using Kind = typename JoinOutcome<std::expected<T, LattisError>>::Kind;
  if (outcome.kind == Kind::Finished) co_return std::move(*outcome.value);
  if (outcome.kind == Kind::Failed) {
    write_line_nothrow({"[lattis-ffi] ", name, " panicked inside the FFI runtime; reported as Internal"});
    outcome.failure = nullptr;
    co_return std::unexpected(LattisError::internal(fmt::format("{} panicked", name)));
  }
  co_return std::unexpected(LattisError::internal(fmt::format("{} was cancelled", name)));
}

void report_barrier_failure(std::string_view op) noexcept;

// Runs `body`; an exception escaping it is reported and `fallback` returned instead.
template <typename D, typename Body>
auto ffi_guard(std::string_view op, D fallback, Body&& body) -> decltype(body()) {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    report_barrier_failure(op);
    return fallback;
  }
}

// Runs `body`, which returns a value or a LattisError; an exception escaping it is
// reported and becomes Internal "<op> panicked" (built before the body runs, so the
// failure path does not allocate). When even that text cannot be built, the error is
// Internal "panicked" (short enough to need no allocation) and the body does not run.
template <typename Body>
auto ffi_try(std::string_view op, Body&& body) -> decltype(body()) {
  std::optional<LattisError> prepared;
  try {
    prepared.emplace(LattisError::internal(fmt::format("{} panicked", op)));
    return std::forward<Body>(body)();
  } catch (...) {
    report_barrier_failure(op);
    if (prepared) return std::unexpected(std::move(*prepared));
    return std::unexpected(LattisError::internal("panicked"));
  }
}

}  // namespace mirel::lattis_ffi
