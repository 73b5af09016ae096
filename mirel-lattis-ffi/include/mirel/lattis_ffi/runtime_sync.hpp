// Asynchronous waits of the core runtime: a FIFO semaphore that can be closed, a
// notification, and a biased race of two waits. Every wait is an Asio awaitable that
// honours terminal cancellation (an aborted task stops at it) and may be woken from any
// thread. Waiters resume on their own executor, never inside the waker's call, except the
// joiners of a task, which its end resumes at once when they run on its worker (see
// TaskState::complete in runtime.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace mirel::lattis_ffi {

namespace detail {

// The type-erased completion handler of one suspended coroutine.
struct Completion {
  virtual ~Completion() = default;
  // Resumes the waiter on its own executor with `ec`.
  virtual void post(std::error_code ec) = 0;
  // The same, at once when the caller already runs on the waiter's executor. Only for a
  // waker that holds no lock and whose state the waiter may then use (a task's end).
  virtual void resume(std::error_code ec) = 0;
};

template <typename Handler>
struct CompletionOf final : Completion {
  explicit CompletionOf(Handler h) : handler(std::move(h)) {}
  // Deferred, not posted: on a runtime thread the waiter then runs on this thread once the
  // waker's handler returns, instead of waking another worker for every hand-over.
  void post(std::error_code ec) override {
    auto ex = asio::get_associated_executor(handler);
    asio::defer(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
  }
  void resume(std::error_code ec) override {
    auto ex = asio::get_associated_executor(handler);
    asio::dispatch(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
  }
  Handler handler;
};

struct WaitNode {
  std::unique_ptr<Completion> completion;
  std::list<std::shared_ptr<WaitNode>>::iterator position;
  bool queued = false;
  std::uint64_t amount = 0;  // what the waiter asks for (semaphore permits)
  bool closed = false;       // woken because the primitive closed
};

// State shared by a primitive and the cancellation handlers of its waiters. `mutex`
// guards `waiters` and the primitive's own fields.
struct WaitState {
  virtual ~WaitState() = default;
  // Called under `mutex` after a cancelled waiter left the queue.
  virtual void after_cancel_locked() {}

  // Takes `node` (which must be queued) off the queue under `mutex`, for a waker that
  // resumes it once it has let go of the mutex.
  std::unique_ptr<Completion> take_locked(std::shared_ptr<WaitNode> node) {  // by value: erasing frees the list's copy
    waiters.erase(node->position);
    node->queued = false;
    return std::move(node->completion);
  }

  // Wakes `node` (which must be queued) under `mutex`.
  void wake_locked(std::shared_ptr<WaitNode> node, std::error_code ec = {}) { take_locked(std::move(node))->post(ec); }

  std::mutex mutex;
  std::list<std::shared_ptr<WaitNode>> waiters;
};

struct CancelWait {
  std::weak_ptr<WaitState> state;
  std::weak_ptr<WaitNode> node;
  void operator()(asio::cancellation_type type) const {
    if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none &&
        (type & asio::cancellation_type::partial) == asio::cancellation_type::none &&
        (type & asio::cancellation_type::total) == asio::cancellation_type::none) {
      return;
    }
    auto s = state.lock();
    auto n = node.lock();
    if (!s || !n) return;
    std::lock_guard lock(s->mutex);
    if (!n->queued) return;
    s->wake_locked(n, asio::error::operation_aborted);
    s->after_cancel_locked();
  }
};

// g++ 12 destroys a lambda or aggregate temporary twice when it is an argument inside a
// co_await expression: callers name such arguments first and move them in.
//
// Suspends the calling coroutine on `state` unless `enqueue(node)`, run under the
// state's mutex, returns false (ready at once). Throws operation_aborted when cancelled.
template <typename Enqueue>
asio::awaitable<void> suspend(std::shared_ptr<WaitState> state, std::shared_ptr<WaitNode> node, Enqueue enqueue) {
  {
    // Ready at once: no suspension, no round trip through the executor.
    std::lock_guard lock(state->mutex);
    if (!enqueue(*node)) co_return;
  }
  auto init = [](auto handler, std::shared_ptr<WaitState> s, std::shared_ptr<WaitNode> n, Enqueue enq) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(s->mutex);
    if (!enq(*n)) {
      lock.unlock();
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(std::error_code{}); });
      return;
    }
    n->completion = std::make_unique<CompletionOf<decltype(handler)>>(std::move(handler));
    n->position = s->waiters.insert(s->waiters.end(), n);
    n->queued = true;
    if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{s, n});
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      init, asio::use_awaitable, std::move(state), std::move(node), std::move(enqueue));
}

}  // namespace detail

// A counting semaphore whose waiters are served strictly in the order they began to
// wait: a waiter for many permits holds back later waiters for few. Closing it fails
// every waiter and every later acquire at once.
class Semaphore {
  struct State;

 public:
  struct Closed {};

  // Permits taken from the semaphore; they go back when the permit is released, unless
  // forget() made the taking final.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();
    std::uint64_t count() const { return count_; }
    // Keeps the permits taken for good.
    void forget() { count_ = 0; }

   private:
    friend class Semaphore;
    Permit(std::shared_ptr<State> s, std::uint64_t n) : state_(std::move(s)), count_(n) {}
    std::shared_ptr<State> state_;
    std::uint64_t count_ = 0;
  };

  explicit Semaphore(std::uint64_t permits);

  // Waits until `n` permits can be granted, behind every earlier waiter.
  asio::awaitable<std::expected<Permit, Closed>> acquire(std::uint64_t n);
  // Takes `n` permits when that needs no wait (open, nobody queued, enough free).
  std::optional<Permit> try_acquire(std::uint64_t n);
  // Adds permits (saturating) and grants what the queue's head can take.
  void add_permits(std::uint64_t n);
  void close();
  bool is_closed() const;
  std::uint64_t available() const;
  // Waiters queued now.
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

// A notification. notify_waiters() wakes every waiter registered at that moment;
// notify_one() wakes the longest-waiting one, or, with none waiting, leaves one signal
// pending that ends the next wait at once (further signals add nothing).
//
// To wait for a condition that another thread sets and then notifies, register first and
// check after: `auto w = n.prepare(); if (cond()) return; co_await w.wait();` A
// notify_waiters() between the check and the wait is then not missed.
class Notify {
  struct State;

 public:
  class Waiter {
   public:
    // Ends when notified since prepare() (or by a pending signal of notify_one()).
    asio::awaitable<void> wait();

   private:
    friend class Notify;
    Waiter(std::shared_ptr<State> s, std::uint64_t generation) : state_(std::move(s)), generation_(generation) {}
    std::shared_ptr<State> state_;
    std::uint64_t generation_;
  };

  Notify();
  Waiter prepare() const;
  // prepare() and wait() in one.
  asio::awaitable<void> notified() const;
  void notify_waiters();
  void notify_one();
  // Waiters suspended now.
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

// Waits for the first of two awaitables and cancels the other (terminal cancellation),
// waiting for it to stop. `first` is started first, so when both are ready at once the
// result is `first`'s. The loser's result, if it still finished, is released: waits
// that take something must hand it out as an owning value (like Semaphore::Permit).
// The winner's failure is rethrown. Call it from a coroutine on a strand (a task's worker,
// which runs one thread, is one): both waits then run on that strand, which is what makes
// the order hold.
template <typename T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {
template <typename T>
asio::awaitable<std::optional<ValueOf<T>>> race_branch(asio::awaitable<T> a) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(a);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(a);
  }
}
}  // namespace detail

template <typename A, typename B>
asio::awaitable<std::variant<ValueOf<A>, ValueOf<B>>> race_biased(asio::awaitable<A> first,
                                                                  asio::awaitable<B> second) {
  using Result = std::variant<ValueOf<A>, ValueOf<B>>;
  auto ex = co_await asio::this_coro::executor;
  auto [order, ex0, r0, ex1, r1] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::race_branch(std::move(first)), asio::experimental::deferred),
          asio::co_spawn(ex, detail::race_branch(std::move(second)), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (ex0) std::rethrow_exception(ex0);
    co_return Result(std::in_place_index<0>, std::move(*r0));
  }
  if (ex1) std::rethrow_exception(ex1);
  co_return Result(std::in_place_index<1>, std::move(*r1));
}

namespace detail {

// What a time limit shares with its timer: the signal that cancels the body, and whether
// the limit passed first.
struct TimeLimit {
  std::shared_ptr<asio::cancellation_signal> cancel = std::make_shared<asio::cancellation_signal>();
  bool expired = false;
};

}  // namespace detail

namespace detail {

// Runs `body` as a child coroutine on `ex` (the caller's strand), entered at once, that
// `cancel` cancels; a cancellation of the caller is passed on to `cancel`. Gives the body's
// result, or the failure that ended it. `cancel` must outlive the body (it lives in state
// that the caller's frame holds).
template <typename T>
asio::awaitable<std::pair<std::exception_ptr, std::optional<ValueOf<T>>>> run_cancellable(
    asio::any_io_executor ex, std::shared_ptr<asio::cancellation_signal> cancel, asio::awaitable<T> body) {
  auto run = [ex, cancel](auto handler, asio::awaitable<T> b) {
    auto caller = asio::get_associated_cancellation_slot(handler);
    if (caller.is_connected()) {
      caller.assign([cancel](asio::cancellation_type type) { cancel->emit(type); });
    }
    asio::co_spawn(ex, race_branch(std::move(b)), asio::bind_cancellation_slot(cancel->slot(), std::move(handler)));
  };
  std::pair<std::exception_ptr, std::optional<ValueOf<T>>> out;
  try {
    out.second = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                               void(std::exception_ptr, std::optional<ValueOf<T>>)>(
        run, asio::use_awaitable, std::move(body));
  } catch (...) {
    out.first = std::current_exception();
  }
  co_return out;
}

}  // namespace detail

// The result of `body`, or nothing when `limit` passes first (then `body` is cancelled and
// waited for; a result it still delivers is released). Call it from a coroutine on a
// strand: the timer's handler runs on that strand, so of the timer and `body` the one that
// ends first on the strand wins. A cancellation of the caller reaches `body`.
//
// `body` runs as a child coroutine on the caller's strand, entered at once, and the timer is
// not waited for once `body` is done: a limit that rarely passes costs no extra hop
// between threads (this sits on every frame write).
template <typename T>
asio::awaitable<std::optional<ValueOf<T>>> with_timeout(asio::awaitable<T> body,
                                                        std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<detail::TimeLimit>();
  auto timer = std::make_shared<asio::steady_timer>(ex, limit);
  auto on_timer = [state](std::error_code ec) {
    if (ec) return;
    state->expired = true;
    state->cancel->emit(asio::cancellation_type::terminal);
  };
  timer->async_wait(asio::bind_executor(ex, std::move(on_timer)));
  auto [failure, result] = co_await detail::run_cancellable(ex, state->cancel, std::move(body));
  timer->cancel();
  if (state->expired) co_return std::nullopt;
  if (failure) std::rethrow_exception(failure);
  co_return std::move(result);
}

// A time limit shared by a sequence of waits that run one at a time (the frame writes of
// one stream): one timer, armed for the wait in progress and moved on to the next one when it
// fires, instead of a timer set and cancelled for every wait (each cancellation is a round
// through the runtime's scheduler, on every frame). A wait still gets exactly its own limit.
// The timer is never cancelled: after the last wait it fires once at that wait's limit and
// stops.
class SharedDeadline {
  struct State;

 public:
  SharedDeadline();

  // The result of `body`, or nothing when `limit` passes first (then `body` is cancelled and
  // waited for; a result it still delivers is released). One call at a time per object; call
  // it from a coroutine on a strand. A cancellation of the caller reaches `body`.
  template <typename T>
  asio::awaitable<std::optional<ValueOf<T>>> run(asio::awaitable<T> body, std::chrono::steady_clock::duration limit);

 private:
  struct Limit {
    std::shared_ptr<asio::cancellation_signal> cancel = std::make_shared<asio::cancellation_signal>();
    bool done = false;     // on the caller's strand: the body has ended
    bool expired = false;  // on the caller's strand: the limit passed first
  };
  // Watches `limit` from now for the wait `current` (on `ex`); end() stops watching it.
  void begin(std::chrono::steady_clock::duration limit, asio::any_io_executor ex, std::shared_ptr<Limit> current);
  void end();

  std::shared_ptr<State> state_;
};

template <typename T>
asio::awaitable<std::optional<ValueOf<T>>> SharedDeadline::run(asio::awaitable<T> body,
                                                                std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  auto current = std::make_shared<Limit>();
  begin(limit, ex, current);
  auto [failure, result] = co_await detail::run_cancellable(ex, current->cancel, std::move(body));
  current->done = true;
  end();
  if (current->expired) co_return std::nullopt;
  if (failure) std::rethrow_exception(failure);
  co_return std::move(result);
}

}  // namespace mirel::lattis_ffi
