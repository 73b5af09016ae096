/*
 * Drives the coroutine runtime and the primitives built on it: starting, joining and aborting
 * tasks, wake-ups, permits, time limits, and the wrappers that turn exceptions into error values.
 * Test bodies run on gtest's own thread, enter the runtime through `block_on` or `spawn`, and then
 * compare the join outcome with what the coroutine left in shared state. The cancellation cases
 * mostly share one pattern: a coroutine reports that it has started, the test aborts it, and a
 * flag set by a local's destructor proves that its frame was unwound. Coroutine lambdas here
 * capture nothing and take their state as parameters, because a frame can outlive the closure it
 * was started from.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include <asio/use_future.hpp>

#include "mirel/lattis_ffi/runtime.hpp"
#include "mirel/lattis_ffi/timings.hpp"
#include "test_support.hpp"

namespace mirel::lattis_ffi {
namespace {

using testing::block_on;
using testing::wait_until;
using ::testing::HasSubstr;

// Sets a flag when released: shows that an aborted task's frame was unwound.
struct ReleaseFlag {
  // Shared with the test, which reads it after the coroutine frame holding this guard is gone.
  // When null, destruction does nothing.
  std::shared_ptr<std::atomic<bool>> flag;
  ~ReleaseFlag() {
    if (flag) flag->store(true);
  }
};

// Suspends until it is cancelled, since no test here signals the `never` it passes in. The
// parameters are taken by value, so the frame owns its references for as long as it is suspended.
asio::awaitable<int> wait_forever(std::shared_ptr<Notify> never, std::shared_ptr<std::atomic<bool>> started,
                                  std::shared_ptr<std::atomic<bool>> released) {
  // Built before `started` is set: a test that has seen `started` then knows there is a guard to
  // unwind, and that `released` staying false would mean the frame is still alive.
  ReleaseFlag guard{released};
  started->store(true);
  co_await never->notified();
  co_return 1;
}

TEST(Runtime, OneRuntimeWithNamedWorkers) {
  // Sized before the threads start, so that the slot references they hold stay valid. Each thread
  // writes just its own slot, and the joins come before the set is built.
  std::vector<Runtime*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &runtime(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<Runtime*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_GE(runtime().worker_count(), 1u);

  auto name = block_on([]() -> asio::awaitable<std::string> {
    // Zeroed, so a failed name lookup yields an empty string and the comparison fails. Linux
    // limits thread names to 15 characters; the expected one has 12.
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    co_return std::string(buf);
  }());
  EXPECT_EQ(name, "mirel-lattis");
}

TEST(OnceCell, FailedBuildIsRetriedAndConcurrentCallsBuildOnce) {
  OnceCell<int> cell;
  // The exception reaches the caller and must leave the cell empty: the threads below still expect
  // one of them to build the value.
  EXPECT_THROW(cell.get_or_init([]() -> int* { throw std::runtime_error("[lattis-ffi] creating failed"); }),
               std::runtime_error);
  std::atomic<int> builds{0};
  std::vector<std::thread> threads;
  std::vector<int*> got(8);
  for (auto& g : got) {
    threads.emplace_back([&] {
      g = &cell.get_or_init([&] {
        builds++;
        // Keeps the first build running while the other threads arrive. A cell that let a second
        // caller build meanwhile would push `builds` above 1.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return new int(42);
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  for (auto* g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(*got[0], 42);
  // The test frees the value through the address the cell handed out. This relies on the cell's
  // destructor leaving the value alone, and `cell` must not be used after this point.
  delete got[0];
}

TEST(Tasks, JoinOutcomes) {
  auto finished = spawn([]() -> asio::awaitable<int> { co_return 7; }());
  auto out = block_on(finished.join());
  ASSERT_EQ(out.kind, JoinOutcome<int>::Kind::Finished);
  EXPECT_EQ(*out.value, 7);

  auto failed = spawn([]() -> asio::awaitable<void> {
    throw std::logic_error("boom");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call itself, before `spawn` had a task to record it in.
    co_return;
  }());
  auto f = block_on(failed.join());
  // A task without a result joins as `std::monostate`, so void and value tasks share one outcome
  // type. The original exception travels in `failure` with its type kept.
  ASSERT_EQ(f.kind, JoinOutcome<std::monostate>::Kind::Failed);
  EXPECT_THROW(std::rethrow_exception(f.failure), std::logic_error);

  auto never = std::make_shared<Notify>();
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto waiting = spawn(wait_forever(never, started, released));
  // Aborting before the body has run would leave no guard to unwind, and the check on `released`
  // below would fail.
  ASSERT_TRUE(wait_until([&] { return started->load(); }));
  waiting.abort();
  auto c = block_on(waiting.join());
  EXPECT_EQ(c.kind, JoinOutcome<int>::Kind::Cancelled);
  // Loaded once, without polling: the join may end only after the aborted frame has been
  // destroyed.
  EXPECT_TRUE(released->load());

  // Aborting a finished task changes nothing.
  finished.abort();
  EXPECT_TRUE(finished.is_finished());
}

// A spawner on a runtime thread may hold a lock the new task takes (a channel's reader is
// started under the connection's state lock): the task must not start inside `spawn`.
TEST(Tasks, NeverStartInsideTheSpawnerAlsoFromARuntimeThread) {
  struct Spawner {
    std::thread::id thread;
    std::atomic<bool> inside{false};
  };
  auto ran_inside = block_on([]() -> asio::awaitable<bool> {
    auto spawner = std::make_shared<Spawner>();
    // Plain, not atomic, because it is written before the task is spawned and only read
    // afterwards.
    spawner->thread = std::this_thread::get_id();
    auto body = [](std::shared_ptr<Spawner> s) -> asio::awaitable<bool> {
      // Both conditions are needed. Another worker may well run the body while `inside` is still
      // true, which is harmless for a lock; only the spawner's own thread would deadlock on it.
      co_return s->inside.load() && std::this_thread::get_id() == s->thread;
    };
    spawner->inside.store(true);
    auto task = spawn(body(spawner));
    spawner->inside.store(false);
    auto out = co_await task.join();
    // An unfinished task counts as a failure too, so a cancelled one cannot pass as "did not run
    // inside". The order also keeps an absent value from being dereferenced.
    co_return out.kind != JoinOutcome<bool>::Kind::Finished || *out.value;
  }());
  EXPECT_FALSE(ran_inside);
}

TEST(RunTask, FailureAndCancellationBecomeInternal) {
  ::testing::internal::CaptureStderr();
  auto failed = block_on(run_task<int>("bind", []() -> asio::awaitable<std::expected<int, LattisError>> {
    throw std::runtime_error("inside");
    co_return 1;
  }()));
  // Ends the capture as soon as `block_on` has returned, so the line has to be written before the
  // result is delivered.
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), LattisError::internal("bind panicked"));
  EXPECT_EQ(err, "[lattis-ffi] bind panicked inside the FFI runtime; reported as Internal\n");

  ::testing::internal::CaptureStderr();
  // An error the body returns is an ordinary result: it comes back unchanged and nothing is
  // logged. Only an exception is turned into Internal.
  auto ordinary = block_on(run_task<int>("connect", []() -> asio::awaitable<std::expected<int, LattisError>> {
    co_return std::unexpected(LattisError::endpoint_closed());
  }()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ordinary.error(), LattisError::endpoint_closed());

  auto ok = block_on(run_task<int>("connect", []() -> asio::awaitable<std::expected<int, LattisError>> {
    co_return 5;
  }()));
  EXPECT_EQ(*ok, 5);
}

TEST(RunTask, CallerThatStopsWaitingAbortsTheTask) {
  auto never = std::make_shared<Notify>();
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto body = [](std::shared_ptr<Notify> n, std::shared_ptr<std::atomic<bool>> s,
                 std::shared_ptr<std::atomic<bool>> r) -> asio::awaitable<std::expected<int, LattisError>> {
    // Awaits `wait_forever` inside this frame, so unwinding the body also destroys the inner frame
    // and sets `released`.
    co_return co_await wait_forever(n, s, r);
  };
  auto caller = spawn(run_task<int>("connect", body(never, started, released)));
  ASSERT_TRUE(wait_until([&] { return started->load(); }));
  EXPECT_FALSE(released->load());
  caller.abort();
  using Outcome = JoinOutcome<std::expected<int, LattisError>>;
  EXPECT_EQ(block_on(caller.join()).kind, Outcome::Kind::Cancelled);
  // Polled, because the caller's own join is not taken to mean that the body has been unwound
  // already.
  EXPECT_TRUE(wait_until([&] { return released->load(); }));
}

TEST(TaskSet, SpawnIntoClosedSetIsAbortedBeforeItRuns) {
  TaskSet set;
  // Closes the set for good, even though it holds no task yet.
  set.abort_all();
  EXPECT_TRUE(set.is_closed());
  auto ran = std::make_shared<std::atomic<bool>>(false);
  // A closed set still hands back a handle that can be joined. Its outcome is Cancelled, so a
  // caller needs no separate path for a refused spawn.
  auto handle = set.spawn_joinable([](std::shared_ptr<std::atomic<bool>> r) -> asio::awaitable<int> {
    r->store(true);
    co_return 1;
  }(ran));
  EXPECT_EQ(block_on(handle.join()).kind, JoinOutcome<int>::Kind::Cancelled);
  EXPECT_FALSE(ran->load());
  EXPECT_EQ(set.tracked(), 0u);
}

TEST(TaskSet, AbortAllReachesEveryTaskAlsoWhenSpawningConcurrently) {
  auto set = std::make_shared<TaskSet>();
  auto never = std::make_shared<Notify>();
  std::vector<JoinHandle<int>> handles;
  std::mutex handles_mutex;
  std::thread spawner([&] {
    for (int i = 0; i < 300; ++i) {
      auto s = std::make_shared<std::atomic<bool>>(false);
      auto r = std::make_shared<std::atomic<bool>>(false);
      // Neither flag is checked afterwards: depending on when the abort lands, a task may be
      // cancelled before its body starts.
      auto h = set->spawn_joinable(wait_forever(never, s, r));
      std::lock_guard lock(handles_mutex);
      handles.push_back(std::move(h));
    }
  });
  // Aims `abort_all` into the middle of the 300 spawns. Tasks added earlier must be aborted and
  // later ones refused; both end as Cancelled, so the result does not depend on where the abort
  // falls.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  set->abort_all();
  spawner.join();
  // The vector is read without the mutex because the spawner has been joined. A task that slipped
  // between the abort and the closing of the set would never end by itself, so its join could not
  // report Cancelled.
  for (auto& h : handles) EXPECT_EQ(block_on(h.join()).kind, JoinOutcome<int>::Kind::Cancelled);
}

TEST(TaskSet, TaskMayAbortItsOwnSet) {
  auto set = std::make_shared<TaskSet>();
  auto handle = set->spawn_joinable([](std::shared_ptr<TaskSet> s) -> asio::awaitable<int> {
    s->abort_all();  // as a connection's close watcher does through finish
    // `abort_all` has to return normally to the task it is cancelling; the cancellation takes
    // effect at this wait. The temporary Notify lives until the full expression ends, so it
    // outlasts the suspension.
    co_await Notify().notified();
    co_return 1;
  }(set));
  EXPECT_EQ(block_on(handle.join()).kind, JoinOutcome<int>::Kind::Cancelled);
}

// A send's task starts in place: on its set's worker the body has run up to its first wait
// when the spawn returns, on the spawner's thread, and it is still the set's task (abort_all
// stops it). From another thread it runs on the set's worker.
TEST(TaskSet, InPlaceStartRunsTheBodyAtOnceOnItsWorkerOnly) {
  struct Seen {
    std::atomic<bool> entered{false};
    std::thread::id thread;
  };
  auto body = [](std::shared_ptr<Seen> seen) -> asio::awaitable<int> {
    // Written before `entered`, which is atomic: a reader that has seen `entered` may then read
    // the plain `thread` field.
    seen->thread = std::this_thread::get_id();
    seen->entered = true;
    co_await Notify().notified();
    co_return 1;
  };
  auto out = block_on([](decltype(body) b) -> asio::awaitable<std::pair<bool, bool>> {
    // Binds the set to the worker this coroutine runs on, which is the case where an in-place
    // start applies.
    TaskSet set(co_await asio::this_coro::executor);
    auto seen = std::make_shared<Seen>();
    auto handle = set.spawn_joinable_in_place(b(seen));
    // Nothing is awaited between the spawn and this line, so the worker had no chance to run the
    // body from its queue. Seeing `entered` with this thread's id means that the body ran inside
    // the spawn call.
    const bool at_once = seen->entered && seen->thread == std::this_thread::get_id();
    set.abort_all();
    auto end = co_await handle.join();
    co_return std::make_pair(at_once, end.kind == JoinOutcome<int>::Kind::Cancelled);
  }(body));
  EXPECT_TRUE(out.first);
  EXPECT_TRUE(out.second);

  // From outside the runtime: handed to the worker.
  TaskSet set(runtime().worker_executor(0));
  auto seen = std::make_shared<Seen>();
  auto handle = set.spawn_joinable_in_place(body(seen));
  ASSERT_TRUE(wait_until([&] { return seen->entered.load(); }));
  EXPECT_NE(seen->thread, std::this_thread::get_id());
  set.abort_all();
  EXPECT_EQ(block_on(handle.join()).kind, JoinOutcome<int>::Kind::Cancelled);
}

// A joiner on the task's worker resumes inside the task's end, before work the task queued
// on that worker in its last step (a send's caller then writes its next frame before the
// transport's flush runs); the outcome is there when it does.
TEST(Tasks, AJoinerOnTheWorkerResumesInsideTheTaskEnd) {
  auto out = block_on([]() -> asio::awaitable<std::pair<bool, int>> {
    auto ex = co_await asio::this_coro::executor;
    TaskSet set(ex);
    auto queued = std::make_shared<std::atomic<bool>>(false);
    auto body = [](asio::any_io_executor e, std::shared_ptr<std::atomic<bool>> q) -> asio::awaitable<int> {
      co_await asio::post(e, asio::use_awaitable);  // a real wait first
      // Queued just before the body returns. If the joiner were resumed through a post of its own,
      // it would land behind this handler and read true; resuming inside the task's end gives
      // false.
      asio::post(e, [q] { q->store(true); });
      co_return 7;
    };
    auto handle = set.spawn_joinable(body(ex, queued));
    auto end = co_await handle.join();
    co_return std::make_pair(queued->load(), end.value.value_or(0));
  }());
  EXPECT_FALSE(out.first);
  EXPECT_EQ(out.second, 7);
}

TEST(TaskSet, FinishedTasksArePrunedOnSpawn) {
  TaskSet set;
  for (int i = 0; i < 50; ++i) {
    auto h = set.spawn_joinable([]() -> asio::awaitable<int> { co_return 1; }());
    block_on(h.join());
  }
  // Each spawn drops the tasks that finished before it, but nothing follows the last one, so one
  // entry may remain. Without pruning all 50 would still be tracked.
  EXPECT_LE(set.tracked(), 1u);
}

TEST(Barriers, GuardAndTryWithTheirLines) {
  ::testing::internal::CaptureStderr();
  // The second argument is what the caller gets when the body throws. Here it is true, so a failed
  // query reads as closed.
  bool closed = ffi_guard("is_closed", true, []() -> bool { throw std::out_of_range("x"); });
  std::string id = ffi_guard("node_id", std::string(), []() -> std::string { throw std::bad_alloc(); });
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(closed);
  EXPECT_EQ(id, "");
  EXPECT_EQ(err,
            "[lattis-ffi] is_closed panicked at the FFI boundary; returning default, app kept alive\n"
            "[lattis-ffi] node_id panicked at the FFI boundary; returning default, app kept alive\n");

  ::testing::internal::CaptureStderr();
  // Throws an int, which is no `std::exception`: the barrier has to stop every C++ exception type,
  // not only the standard ones.
  auto failed = ffi_try("set_peer_hint", []() -> std::expected<void, LattisError> { throw 42; });
  // A returned error is not a panic, so it passes through without a line. The captured text below
  // therefore holds the line for `set_peer_hint` alone.
  auto ordinary = ffi_try("release_received", []() -> std::expected<void, LattisError> {
    return std::unexpected(LattisError::invalid_argument("connection has no receive budget"));
  });
  auto fine = ffi_guard("is_lan", false, [] { return true; });
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed.error(), LattisError::internal("set_peer_hint panicked"));
  EXPECT_EQ(ordinary.error(), LattisError::invalid_argument("connection has no receive budget"));
  EXPECT_TRUE(fine);
  EXPECT_EQ(err, "[lattis-ffi] set_peer_hint panicked at the FFI boundary; returning default, app kept alive\n");
}

TEST(Semaphore, ServesWaitersInOrderAndBigHeadHoldsBackSmallOnes) {
  auto sem = std::make_shared<Semaphore>(10);
  auto order = std::make_shared<std::vector<int>>();
  auto order_mutex = std::make_shared<std::mutex>();
  auto taker = [](std::shared_ptr<Semaphore> s, std::uint64_t n, int id, std::shared_ptr<std::vector<int>> o,
                  std::shared_ptr<std::mutex> m) -> asio::awaitable<bool> {
    auto p = co_await s->acquire(n);
    if (!p) co_return false;
    // Spends the permits for good. Otherwise they would return when `p` is destroyed, and the
    // waiters queued below would be served without `add_permits`.
    p->forget();
    std::lock_guard lock(*m);
    o->push_back(id);
    co_return true;
  };
  EXPECT_TRUE(block_on(taker(sem, 10, 0, order, order_mutex)));
  auto big = spawn(taker(sem, 8, 1, order, order_mutex));
  ASSERT_TRUE(wait_until([&] { return sem->waiting() == 1; }));  // `big` queues first
  auto small = spawn(taker(sem, 1, 2, order, order_mutex));
  ASSERT_TRUE(wait_until([&] { return sem->waiting() == 2; }));
  sem->add_permits(5);  // enough for `small`, not for `big`: both keep waiting
  // Gives a wrong grant time to show. The size stays 1, the entry of the first taker, although 5
  // permits would cover the small request.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    std::lock_guard lock(*order_mutex);
    EXPECT_EQ(order->size(), 1u);
  }
  sem->add_permits(4);  // 9: big takes 8, then small takes 1
  EXPECT_TRUE(*block_on(big.join()).value);
  EXPECT_TRUE(*block_on(small.join()).value);
  // Both were granted only once the head's 8 fitted; they resume in either order.
  std::sort(order->begin(), order->end());
  EXPECT_EQ(*order, (std::vector<int>{0, 1, 2}));
  // 10 + 5 + 4 permits were provided and 10 + 8 + 1 forgotten, so none is left over or granted
  // twice.
  EXPECT_EQ(sem->available(), 0u);
}

TEST(Semaphore, CloseFailsWaitersAndLaterAcquires) {
  auto sem = std::make_shared<Semaphore>(0);
  auto waiter = spawn([](std::shared_ptr<Semaphore> s) -> asio::awaitable<bool> {
    co_return (co_await s->acquire(1)).has_value();
  }(sem));
  // Lets the waiter queue up first. If it is slower than this, it finds the semaphore closed, and
  // its acquire fails just the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sem->close();
  EXPECT_FALSE(*block_on(waiter.join()).value);
  // Closing outranks the count: the next acquire fails although 5 permits have been added for it.
  sem->add_permits(5);
  auto later = block_on([](std::shared_ptr<Semaphore> s) -> asio::awaitable<bool> {
    co_return (co_await s->acquire(1)).has_value();
  }(sem));
  EXPECT_FALSE(later);
  EXPECT_TRUE(sem->is_closed());
}

TEST(Semaphore, CancelledHeadReleasesTheQueueAndPermitsReturn) {
  auto sem = std::make_shared<Semaphore>(4);
  auto acquire_forget = [](std::shared_ptr<Semaphore> s, std::uint64_t n) -> asio::awaitable<bool> {
    auto p = co_await s->acquire(n);
    if (p) p->forget();
    co_return p.has_value();
  };
  auto big = spawn(acquire_forget(sem, 100));
  ASSERT_TRUE(wait_until([&] { return sem->waiting() == 1; }));
  auto small = spawn(acquire_forget(sem, 3));
  ASSERT_TRUE(wait_until([&] { return sem->waiting() == 2; }));
  EXPECT_FALSE(small.is_finished());
  // Removing the head must itself serve the queue. No permits are added after this, so `small`
  // would otherwise wait on although its 3 fit into the 4 available.
  big.abort();
  EXPECT_EQ(block_on(big.join()).kind, JoinOutcome<bool>::Kind::Cancelled);
  EXPECT_TRUE(*block_on(small.join()).value);
  // 4 permits less the 3 that `small` forgot; the aborted request for 100 took none.
  EXPECT_EQ(sem->available(), 1u);

  {
    auto held = block_on([](std::shared_ptr<Semaphore> s) -> asio::awaitable<Semaphore::Permit> {
      // Moves the permit out of the coroutine, so that it lives until the end of the enclosing
      // block. The moved-from one must not give it back as well, or the count would already read 1
      // inside the block.
      co_return std::move(*(co_await s->acquire(1)));
    }(sem));
    EXPECT_EQ(sem->available(), 0u);
  }
  EXPECT_EQ(sem->available(), 1u);  // a permit not forgotten goes back
}

TEST(Notify, RegisterBeforeCheckNeverMissesAWakeUp) {
  // Many rounds of a setter racing a waiter that registers, checks, then waits.
  for (int round = 0; round < 2000; ++round) {
    auto notify = std::make_shared<Notify>();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto waiter = spawn([](std::shared_ptr<Notify> n, std::shared_ptr<std::atomic<bool>> f) -> asio::awaitable<int> {
      for (;;) {
        // Registers before the flag is read. With the check first, a notification arriving between
        // check and wait would be lost, since `notify_waiters` stores nothing for later. Each pass
        // registers anew.
        auto w = n->prepare();
        if (f->load(std::memory_order_acquire)) co_return 1;
        co_await w.wait();
      }
    }(notify, flag));
    // The flag is set before the notification, so a woken waiter finds it true. The release store
    // pairs with the acquire load in the loop.
    flag->store(true, std::memory_order_release);
    notify->notify_waiters();
    // The limit turns a missed wake-up into a failed round instead of a test that hangs.
    auto out = block_on(waiter.join(), std::chrono::seconds(10));
    ASSERT_EQ(out.kind, JoinOutcome<int>::Kind::Finished) << "round " << round;
  }
}

TEST(Notify, NotifyOneLeavesOnePendingSignal) {
  auto notify = std::make_shared<Notify>();
  notify->notify_one();
  notify->notify_one();  // adds nothing
  block_on(notify->notified());  // ends at once
  auto waiter = spawn(notify->notified());
  // Had both `notify_one` calls been stored, this waiter would have used up the second signal and
  // ended, and the count would not stay at 1.
  ASSERT_TRUE(wait_until([&] { return notify->waiting() == 1; }));
  EXPECT_FALSE(waiter.is_finished());
  notify->notify_waiters();
  EXPECT_EQ(block_on(waiter.join()).kind, JoinOutcome<std::monostate>::Kind::Finished);
  notify->notify_waiters();  // stores nothing
  auto later = spawn(notify->notified());
  // Time for a wrongly stored signal to show: `later` would then finish instead of waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(later.is_finished());
  later.abort();
  EXPECT_EQ(block_on(later.join()).kind, JoinOutcome<std::monostate>::Kind::Cancelled);
}

TEST(RaceBiased, FirstWinsWhenBothAreReadyAndTheLoserGivesBack) {
  // Repeated because a race without a fixed preference could still pick the first branch in a
  // single round.
  for (int round = 0; round < 200; ++round) {
    auto sem = std::make_shared<Semaphore>(5);
    auto notify = std::make_shared<Notify>();
    notify->notify_one();  // the second branch is ready too
    auto which = block_on([](std::shared_ptr<Semaphore> s, std::shared_ptr<Notify> n) -> asio::awaitable<std::size_t> {
      auto r = co_await race_biased(s->acquire(5), n->notified());
      co_return r.index();
    }(sem, notify));
    ASSERT_EQ(which, 0u) << "round " << round;
    EXPECT_EQ(sem->available(), 5u);  // the winner's permit was released with the result
  }
  auto sem = std::make_shared<Semaphore>(0);
  auto notify = std::make_shared<Notify>();
  auto racer = spawn([](std::shared_ptr<Semaphore> s, std::shared_ptr<Notify> n) -> asio::awaitable<std::size_t> {
    auto r = co_await race_biased(s->acquire(5), n->notified());
    co_return r.index();
  }(sem, notify));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The result does not depend on the sleep above: if the racer is not waiting yet, the signal is
  // stored and the second branch still wins, as the semaphore has no permits.
  notify->notify_one();
  EXPECT_EQ(*block_on(racer.join()).value, 1u);
  // Exactly what the losing acquire asked for. Were it still queued, it would take all 5 and leave
  // 0.
  sem->add_permits(5);
  EXPECT_EQ(sem->available(), 5u);  // the cancelled acquire took nothing
}

// The time limit on every frame write: the body's result when it ends in time; nothing when
// the limit passes, and only after the body has been cancelled and unwound; a cancellation
// of the caller reaches the body; the body's own failure passes through.
TEST(WithTimeout, ResultLimitCallerAbortAndFailure) {
  // With a limit of one hour, a result that only came back once the timer ended would be noticed
  // at once.
  auto quick = block_on([]() -> asio::awaitable<std::optional<int>> {
    auto body = []() -> asio::awaitable<int> { co_return 7; };
    co_return co_await with_timeout(body(), std::chrono::hours(1));
  }());
  EXPECT_EQ(quick, std::optional<int>(7));

  auto never = std::make_shared<Notify>();
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto timed_out = block_on([](std::shared_ptr<Notify> n, std::shared_ptr<std::atomic<bool>> s,
                               std::shared_ptr<std::atomic<bool>> r) -> asio::awaitable<std::pair<bool, bool>> {
    auto out = co_await with_timeout(wait_forever(n, s, r), std::chrono::milliseconds(20));
    // `released` is read inside the coroutine, right after the limit's result, so the value shows
    // the order of the two and cannot be set late by a slower unwinding.
    co_return std::make_pair(out.has_value(), r->load());
  }(never, started, released));
  EXPECT_FALSE(timed_out.first);
  EXPECT_TRUE(timed_out.second);  // unwound before the limit's result came back

  // The flags can be reused because the first body's guard has already fired and cannot set
  // `released` again after this reset.
  started->store(false);
  released->store(false);
  auto caller = spawn([](std::shared_ptr<Notify> n, std::shared_ptr<std::atomic<bool>> s,
                         std::shared_ptr<std::atomic<bool>> r) -> asio::awaitable<bool> {
    auto out = co_await with_timeout(wait_forever(n, s, r), std::chrono::hours(1));
    co_return out.has_value();
  }(never, started, released));
  ASSERT_TRUE(wait_until([&] { return started->load(); }));
  caller.abort();
  EXPECT_EQ(block_on(caller.join()).kind, JoinOutcome<bool>::Kind::Cancelled);
  // Loaded once: here the body must be unwound by the time the caller's join ends.
  EXPECT_TRUE(released->load());

  auto failed = spawn([]() -> asio::awaitable<void> {
    auto body = []() -> asio::awaitable<int> {
      throw std::runtime_error("inside");
      co_return 1;
    };
    (void)co_await with_timeout(body(), std::chrono::hours(1));
  }());
  // The exception leaves `with_timeout` and fails the calling task. An empty optional would make
  // it look like a passed limit.
  EXPECT_EQ(block_on(failed.join()).kind, JoinOutcome<std::monostate>::Kind::Failed);
}

// The write limit of one stream, shared by its frame writes: one timer that is moved on
// instead of cancelled. Each wait still gets its own whole limit from its own start: a wait
// after a quick one is not cut short when the timer fires for the earlier limit, and a
// shorter limit than the one the timer was set for is not held up by it.
TEST(SharedDeadline, EachWaitGetsItsOwnLimit) {
  using Clock = std::chrono::steady_clock;
  using ms = std::chrono::milliseconds;
  // One object serves every wait in this test, so each wait meets the timer as the previous one
  // left it.
  auto deadline = std::make_shared<SharedDeadline>();
  auto never = std::make_shared<Notify>();
  struct Timed {
    bool in_time = false;
    bool unwound = false;
    Clock::duration took{};
  };
  // A quick wait under `first`, then one that never ends under `second`.
  auto pair = [&](ms first, ms second) {
    return block_on([](std::shared_ptr<SharedDeadline> d, std::shared_ptr<Notify> n, ms a,
                       ms b) -> asio::awaitable<std::pair<std::optional<int>, Timed>> {
      auto quick = []() -> asio::awaitable<int> { co_return 7; };
      auto got = co_await d->run(quick(), a);
      auto started = std::make_shared<std::atomic<bool>>(false);
      auto released = std::make_shared<std::atomic<bool>>(false);
      // Taken before the wait starts, so `took` covers at least the whole limit. The checks on it
      // are lower bounds only, because a busy machine can lengthen a wait but not shorten it.
      const auto t0 = Clock::now();
      auto out = co_await d->run(wait_forever(n, started, released), b);
      co_return std::make_pair(got, Timed{out.has_value(), released->load(), Clock::now() - t0});
    }(deadline, never, first, second));
  };
  // The quick wait ends at once but leaves the timer set for 100 ms. That firing falls into the
  // second wait, which must go on to 400 ms from its own start; ending it there would give a
  // `took` of about 100 ms.
  auto [quick, later] = pair(ms(100), ms(400));  // the timer first fires at the quick wait's limit
  EXPECT_EQ(quick, std::optional<int>(7));
  EXPECT_FALSE(later.in_time);
  EXPECT_TRUE(later.unwound);
  EXPECT_GE(later.took, ms(400));
  // The reverse case: the second wait has to bring the timer forward from an hour to 50 ms.
  auto [quick2, shorter] = pair(std::chrono::hours(1), ms(50));  // the timer is set for an hour
  EXPECT_EQ(quick2, std::optional<int>(7));
  EXPECT_FALSE(shorter.in_time);
  EXPECT_TRUE(shorter.unwound);
  EXPECT_GE(shorter.took, ms(50));

  // A cancellation of the caller reaches the body.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto caller = spawn([](std::shared_ptr<SharedDeadline> d, std::shared_ptr<Notify> n, std::shared_ptr<std::atomic<bool>> s,
                         std::shared_ptr<std::atomic<bool>> r) -> asio::awaitable<bool> {
    auto out = co_await d->run(wait_forever(n, s, r), std::chrono::hours(1));
    co_return out.has_value();
  }(deadline, never, started, released));
  ASSERT_TRUE(wait_until([&] { return started->load(); }));
  caller.abort();
  EXPECT_EQ(block_on(caller.join()).kind, JoinOutcome<bool>::Kind::Cancelled);
  EXPECT_TRUE(released->load());
}

}  // namespace
}  // namespace mirel::lattis_ffi

namespace mirel::lattis_ffi {
namespace {

// Work started on a worker stays on that worker (a hand-over between a connection's tasks
// and its facility endpoint then wakes no other thread); work started elsewhere spreads
// over all the workers, and each worker runs its own.
TEST(Runtime, TasksStartedOnAWorkerStayThereAndOutsideWorkSpreads) {
  auto& rt = runtime();
  auto same = block_on([]() -> asio::awaitable<bool> {
    const auto here = std::this_thread::get_id();
    auto where = []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); };
    bool all = true;
    for (int i = 0; i < 20; ++i) {
      // Called on a worker, so the new task should be placed on the same one. The checks below
      // look at the outcome's kind before reading the thread id, which exists only for a finished
      // task.
      auto out = co_await spawn(where()).join();
      all = all && out.kind == JoinOutcome<std::thread::id>::Kind::Finished && *out.value == here;
    }
    co_return all;
  }());
  EXPECT_TRUE(same);

  std::set<std::thread::id> outside, workers;
  for (std::size_t i = 0; i < 2 * rt.worker_count(); ++i) {
    outside.insert(block_on([]() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }()));
  }
  for (std::size_t i = 0; i < rt.worker_count(); ++i) {
    // Names the worker directly instead of letting `block_on` choose, which gives the reference
    // set of thread ids. Blocking on the future works because gtest's thread is not a worker.
    workers.insert(asio::co_spawn(rt.worker_executor(i),
                                  []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); },
                                  asio::use_future)
                       .get());
  }
  EXPECT_EQ(workers.size(), rt.worker_count());
  // Equality covers both directions: each worker received outside work, and none of it ran on
  // another thread. With 4 workers, the 8 calls above must have reached all 4.
  EXPECT_EQ(outside, workers);
}

TEST(Runtime, WorkerCountFollowsTheAffinityMask) {
  EXPECT_EQ(runtime().worker_count(), available_cpus());
  // A thread limited to one CPU sees one available CPU, however many are online.
  std::size_t seen = 0;
  // On Linux, pid 0 in the affinity calls means the calling thread. Narrowing the mask in a thread
  // of its own leaves gtest's thread and the workers as they were.
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    cpu_set_t mine;
    CPU_ZERO(&mine);
    // A failed ASSERT leaves only this lambda. `seen` then stays 0, and the check after the join
    // fails as well.
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    // Picks the first CPU this thread may already use, since CPU 0 can lie outside the mask. A
    // mask of {2, 3}, for example, gives 2.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &mine)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    seen = available_cpus();
  });
  t.join();
  EXPECT_EQ(seen, 1u);
}

TEST(Timings, ValuesOutliveTheTestScope) {
  Timings read;
  {
    Timings shorter;
    shorter.frame_write = std::chrono::milliseconds(300);
    ScopedTimingsForTesting scope(shorter);
    // Copied while the override is active. `read` must stay usable after `scope` and `shorter`
    // have been destroyed.
    read = timings();
  }
  EXPECT_EQ(read.frame_write, std::chrono::milliseconds(300));
  // The override ended with its scope, so the regular limit of 30 seconds applies again.
  EXPECT_EQ(timings().frame_write, std::chrono::milliseconds(30000));
}

TEST(Barriers, LongOperationNamesAreCutNotOverflowed) {
  std::string op(3000, 'x');
  ::testing::internal::CaptureStderr();
  auto failed = ffi_try(op, []() -> std::expected<int, LattisError> { throw std::bad_alloc(); });
  std::string err = ::testing::internal::GetCapturedStderr();
  // Only the log line is shortened; the error returned to the caller keeps all 3000 characters of
  // the name.
  EXPECT_EQ(failed.error(), LattisError::internal(op + " panicked"));
  // The cut line still ends in a newline, so the next log line starts on its own row. With 13
  // bytes of prefix and 1 for the newline, at most 1010 characters of the name fit.
  ASSERT_EQ(err.size(), 1024u);
  EXPECT_EQ(err.back(), '\n');
  EXPECT_TRUE(err.starts_with("[lattis-ffi] xxx"));
}

}  // namespace
}  // namespace mirel::lattis_ffi
