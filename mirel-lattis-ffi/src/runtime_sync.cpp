/*
 * Synchronization for coroutines: a fair semaphore, a notifier and a reusable deadline. The first
 * two keep a waiter queue in shared state; each wait hands suspend a test that decides whether to
 * queue at all, and grants, notices and closing wake the queued nodes. Waiters and permits share
 * ownership of that state, so they may outlive the object they came from. The deadline watches one
 * limit at a time and leaves its timer running between waits.
 */
#include "mirel/lattis_ffi/runtime_sync.hpp"

#include <limits>

#include "mirel/lattis_ffi/runtime.hpp"

namespace mirel::lattis_ffi {

struct Semaphore::State final : detail::WaitState {
  std::uint64_t permits = 0;
  bool closed = false;

  // The cancelled waiter may have been the head holding up the others: with 5 permits and requests
  // of 8 and 3 queued, cancelling the 8 lets the 3 through.
  void after_cancel_locked() override { grant_locked(); }

  // Serves the queue from its head while the head's request fits.
  void grant_locked() {
    while (!waiters.empty()) {
      auto node = waiters.front();
      // A later request that would fit still waits behind the head, so small requests cannot
      // starve a large one.
      if (node->amount > permits) return;
      permits -= node->amount;
      wake_locked(node);
    }
  }

  void add(std::uint64_t n) {
    std::lock_guard lock(mutex);
    // Saturates at the maximum, since a wrapped sum would turn a huge count into a small one.
    permits = (std::numeric_limits<std::uint64_t>::max() - permits < n) ? std::numeric_limits<std::uint64_t>::max()
                                                                          : permits + n;
    grant_locked();
  }
};

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // Permits already held go back before the other's are taken over. Zeroing the source's count
    // keeps them from being returned twice.
    if (state_ && count_ != 0) state_->add(count_);
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

Semaphore::Permit::~Permit() {
  if (state_ && count_ != 0) state_->add(count_);
}

Semaphore::Semaphore(std::uint64_t permits) : state_(std::make_shared<State>()) { state_->permits = permits; }

asio::awaitable<std::expected<Semaphore::Permit, Semaphore::Closed>> Semaphore::acquire(std::uint64_t n) {
  auto node = std::make_shared<detail::WaitNode>();
  node->amount = n;
  auto state = state_;
  // Returns false when there is nothing to wait for, either because the semaphore is closed or
  // because the permits were taken on the spot. It reads and changes the state without locking, so
  // it must run with the state's mutex held.
  auto enqueue = [state](detail::WaitNode& w) {
    if (state->closed) {
      w.closed = true;
      return false;
    }
    if (state->waiters.empty() && state->permits >= w.amount) {
      state->permits -= w.amount;
      return false;
    }
    return true;
  };
  co_await detail::suspend(state, node, std::move(enqueue));
  if (node->closed) co_return std::unexpected(Closed{});
  // The permits were already deducted, by the test above or by grant_locked for a queued node, so
  // this only wraps them.
  co_return Permit(state_, n);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire(std::uint64_t n) {
  std::lock_guard lock(state_->mutex);
  // Refuses while others wait, even if enough permits are free, so that it cannot overtake the
  // queue.
  if (state_->closed || !state_->waiters.empty() || state_->permits < n) return std::nullopt;
  state_->permits -= n;
  return Permit(state_, n);
}

void Semaphore::add_permits(std::uint64_t n) { state_->add(n); }

// Wakes the waiters with their closed flag set, which acquire turns into Closed. Permits already
// granted stay valid and can still be returned. The loop relies on wake_locked taking the node off
// the queue.
void Semaphore::close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  while (!state_->waiters.empty()) {
    auto node = state_->waiters.front();
    node->closed = true;
    state_->wake_locked(node);
  }
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::uint64_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->permits;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

// The generation counts notify_waiters calls; pending holds a single notice from notify_one that
// found nobody waiting.
struct Notify::State final : detail::WaitState {
  std::uint64_t generation = 0;
  bool pending = false;
};

Notify::Notify() : state_(std::make_shared<State>()) {}

// Taking the generation before the wait keeps a notify_waiters in between from being lost:
// prepared at 4 and raised to 5, the wait returns at once.
Notify::Waiter Notify::prepare() const {
  std::lock_guard lock(state_->mutex);
  return Waiter(state_, state_->generation);
}

asio::awaitable<void> Notify::Waiter::wait() {
  auto state = state_;
  auto generation = generation_;
  auto enqueue = [state, generation](detail::WaitNode&) {
    // Checked before pending, so a wait ended by a broadcast leaves a stored notice for another
    // waiter.
    if (state->generation != generation) return false;
    if (state->pending) {
      state->pending = false;
      return false;
    }
    return true;
  };
  auto node = std::make_shared<detail::WaitNode>();
  co_await detail::suspend(state, node, std::move(enqueue));
}

asio::awaitable<void> Notify::notified() const { co_await prepare().wait(); }

void Notify::notify_waiters() {
  std::lock_guard lock(state_->mutex);
  ++state_->generation;
  while (!state_->waiters.empty()) state_->wake_locked(state_->waiters.front());
}

// With no waiter the notice is kept for the next wait, and several such calls leave just one. A
// stream reader that is not yet parked on the budget thus still learns that it was retired.
void Notify::notify_one() {
  std::lock_guard lock(state_->mutex);
  if (state_->waiters.empty()) {
    state_->pending = true;
    return;
  }
  state_->wake_locked(state_->waiters.front());
}

}  // namespace mirel::lattis_ffi

namespace mirel::lattis_ffi {

std::size_t Notify::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace mirel::lattis_ffi

namespace mirel::lattis_ffi {

struct SharedDeadline::State : std::enable_shared_from_this<SharedDeadline::State> {
  explicit State(asio::any_io_executor ex) : timer(std::move(ex)) {}

  struct Watched {
    std::chrono::steady_clock::time_point at;
    asio::any_io_executor ex;
    std::weak_ptr<Limit> limit;
  };

  // Under `mutex`: sets the timer for the watched limit. Setting it again cancels the wait
  // already set, whose handler then finds an older generation and does nothing.
  void arm_locked() {
    armed = true;
    armed_at = watched->at;
    ++generation;
    timer.expires_at(watched->at);
    timer.async_wait([self = shared_from_this(), g = generation](std::error_code ec) { self->fired(g, ec); });
  }

  void fired(std::uint64_t g, std::error_code ec) {
    std::unique_lock lock(mutex);
    if (g != generation) return;
    armed = false;
    // With nothing watched the timer stays unset, and the next begin sets it.
    if (ec || !watched) return;
    if (watched->at > std::chrono::steady_clock::now()) {
      arm_locked();  // the wait watched when the timer was set has ended; this one's limit is later
      return;
    }
    Watched due = std::move(*watched);
    watched.reset();
    lock.unlock();
    // The limit is decided on the wait's own strand, where its end is recorded: a body that
    // ended meanwhile keeps its result.
    asio::post(due.ex, [weak = std::move(due.limit)] {
      auto limit = weak.lock();
      if (!limit || limit->done) return;
      limit->expired = true;
      limit->cancel->emit(asio::cancellation_type::terminal);
    });
  }

  std::mutex mutex;  // guards the members below, and the timer
  asio::steady_timer timer;
  bool armed = false;
  std::chrono::steady_clock::time_point armed_at;
  std::uint64_t generation = 0;
  std::optional<Watched> watched;
};

SharedDeadline::SharedDeadline() : state_(std::make_shared<State>(runtime().executor())) {}

// Replaces the limit watched before. A timer already set for an earlier moment is kept: set for
// t=10, it stays when a wait begun at t=4 has its limit at t=14, and on firing at 10 it is set
// again for 14. Frequent short waits therefore seldom touch the timer.
void SharedDeadline::begin(std::chrono::steady_clock::duration limit, asio::any_io_executor ex,
                           std::shared_ptr<Limit> current) {
  std::lock_guard lock(state_->mutex);
  state_->watched = State::Watched{std::chrono::steady_clock::now() + limit, std::move(ex), current};
  // A limit shortened since the timer was set (tests shorten them) must not wait for it.
  if (!state_->armed || state_->watched->at < state_->armed_at) state_->arm_locked();
}

// Only forgets the limit; the timer runs on and, when it fires, finds nothing or a newer wait.
void SharedDeadline::end() {
  std::lock_guard lock(state_->mutex);
  state_->watched.reset();
}

}  // namespace mirel::lattis_ffi
