#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "util/async_mutex.hpp"
#include "util/runtime.hpp"
#include "util/waiter_parking.hpp"

using namespace kestro;
using util::AsyncMutex;
using util::Runtime;

namespace {

// Waits until `done` reaches `n` (the tasks run on other threads).
void wait_for(std::atomic<int>& done, int n) {
  while (done.load() < n) std::this_thread::yield();
}

// Starts `task` on the `i`th worker, round the workers: tasks that share
// state then run on different threads and contexts, as connections do.
void spawn_on_worker(Runtime& rt, std::size_t i, asio::awaitable<void> task) {
  const auto& workers = rt.worker_executors();
  asio::co_spawn(workers[i % workers.size()], std::move(task), asio::detached);
}

}  // namespace

// Coroutines take their inputs as parameters: a capturing lambda coroutine
// would outlive its captures.
asio::awaitable<void> record_turn(AsyncMutex& mutex, int i, std::mutex& order_mutex, std::vector<int>& order,
                                  std::atomic<int>& done) {
  auto lock = co_await mutex.lock();
  {
    std::lock_guard lk(order_mutex);
    order.push_back(i);
  }
  ++done;
}

asio::awaitable<void> count_under_lock(AsyncMutex& mutex, int rounds, int& inside, int& max_inside, long& counter,
                                       std::atomic<int>& done) {
  for (int r = 0; r < rounds; ++r) {
    auto lock = co_await mutex.lock();
    ++inside;
    max_inside = std::max(max_inside, inside);
    ++counter;
    --inside;
  }
  ++done;
}

// Waiters get the lock in the order they asked, and ownership passes from one
// to the next without a gap another task could slip into.
TEST(AsyncMutex, GrantsInRequestOrder) {
  Runtime rt(4, 1);
  AsyncMutex mutex;
  std::mutex order_mutex;
  std::vector<int> order;
  std::atomic<int> done{0};

  ASSERT_TRUE(mutex.try_lock());  // hold it while the waiters line up
  constexpr int n = 50;
  for (int i = 0; i < n; ++i) {
    // Queue the waiters one after the other so their request order is known.
    spawn_on_worker(rt, i, record_turn(mutex, i, order_mutex, order, done));
    while (mutex.waiting() < static_cast<size_t>(i + 1)) std::this_thread::yield();
  }
  mutex.unlock();
  wait_for(done, n);
  ASSERT_EQ(order.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(order[i], i);
}

TEST(AsyncMutex, ExcludesAcrossThreadsWithoutLostWakeups) {
  Runtime rt(4, 1);
  AsyncMutex mutex;
  int inside = 0, max_inside = 0;
  long counter = 0;
  std::atomic<int> done{0};
  constexpr int tasks = 64, rounds = 200;
  for (int t = 0; t < tasks; ++t) {
    spawn_on_worker(rt, t, count_under_lock(mutex, rounds, inside, max_inside, counter, done));
  }
  wait_for(done, tasks);
  EXPECT_EQ(counter, static_cast<long>(tasks) * rounds);
  EXPECT_EQ(max_inside, 1);
}

// Counts itself done only once its guard is gone, so a waiter that sees the
// count finds the lock free.
asio::awaitable<void> add_under_lock(util::AsyncGuarded<int>& value, int amount, std::atomic<int>& done) {
  {
    auto guard = co_await value.lock();
    *guard += amount;
  }
  ++done;
}

// try_lock takes a free lock at once and leaves a held one alone; a task
// waiting in lock() meanwhile gets it once the guard goes, and sees the change.
TEST(AsyncGuarded, TryLockTakesOnlyAFreeLock) {
  Runtime rt(2, 1);
  util::AsyncGuarded<int> value(1);
  std::atomic<int> done{0};
  {
    auto held = value.try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(value.try_lock());
    rt.spawn(add_under_lock(value, 10, done));
    **held += 1;
    EXPECT_EQ(done.load(), 0);
  }
  wait_for(done, 1);
  auto after = value.try_lock();
  ASSERT_TRUE(after);
  EXPECT_EQ(**after, 12);
}

asio::awaitable<void> blocking_calls(Runtime& rt, std::promise<std::pair<int, std::string>>& result) {
  int v = co_await rt.run_blocking([] { return 41 + 1; });
  std::string err;
  try {
    co_await rt.run_blocking([]() -> int { throw std::runtime_error("boom"); });
  } catch (const std::exception& e) {
    err = e.what();
  }
  result.set_value({v, err});
}

asio::awaitable<void> failing_task() {
  throw std::runtime_error("task failed");
  co_return;
}

asio::awaitable<void> signal_when_run(std::promise<void>& p) {
  p.set_value();
  co_return;
}

TEST(Runtime, RunBlockingReturnsValuesAndExceptions) {
  Runtime rt(2, 2);
  std::promise<std::pair<int, std::string>> result;
  rt.spawn(blocking_calls(rt, result));
  auto [v, err] = result.get_future().get();
  EXPECT_EQ(v, 42);
  EXPECT_EQ(err, "boom");
}

TEST(Runtime, UncaughtTaskExceptionIsReportedAndOthersGoOn) {
  Runtime rt(2, 1);
  std::promise<std::string> reported;
  rt.set_uncaught_handler([&](const std::string& what) { reported.set_value(what); });
  rt.spawn(failing_task());
  EXPECT_EQ(reported.get_future().get(), "task failed");
  std::promise<void> later;
  rt.spawn(signal_when_run(later));
  later.get_future().wait();
}

// Each worker runs an io_context of its own on a thread of its own, and the
// first of them is where executor() and spawn() run: a server hands its
// connections round the workers, and they must not meet in one scheduler.
TEST(Runtime, EachWorkerRunsAContextOfItsOwnOnAThreadOfItsOwn) {
  for (unsigned workers : {1u, 2u, 4u}) {
    SCOPED_TRACE(workers);
    Runtime rt(workers, 1);
    const auto& executors = rt.worker_executors();
    ASSERT_EQ(executors.size(), workers);
    EXPECT_TRUE(executors.front() == rt.executor());
    std::set<asio::execution_context*> contexts;
    std::set<std::thread::id> threads;
    for (const auto& executor : executors) {
      contexts.insert(&asio::query(executor, asio::execution::context));
      // Several handlers in turn: a context shared by threads would, now and
      // then, run one of them on another thread.
      std::set<std::thread::id> ran_on;
      for (int round = 0; round < 20; ++round) {
        std::promise<std::thread::id> id;
        asio::post(executor, [&id] { id.set_value(std::this_thread::get_id()); });
        ran_on.insert(id.get_future().get());
      }
      EXPECT_EQ(ran_on.size(), 1u);
      threads.insert(ran_on.begin(), ran_on.end());
    }
    EXPECT_EQ(contexts.size(), workers);
    EXPECT_EQ(threads.size(), workers);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  }
}

// Holds an open socket of another context while it waits on a timer of its own.
asio::awaitable<void> hold_while_waiting(asio::any_io_executor held_on, std::promise<void>& waiting) {
  asio::ip::tcp::socket held(held_on);
  held.open(asio::ip::tcp::v4());
  asio::steady_timer own(co_await asio::this_coro::executor, std::chrono::hours(1));
  waiting.set_value();
  boost::system::error_code ec;
  co_await own.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// A task dropped at shutdown may own an object of another worker's context:
// every task is dropped before any context is taken apart, whichever way
// round they hold each other's (a fault here is a use after free under the
// sanitizers).
TEST(Runtime, ShutdownDropsTasksThatHoldAnotherWorkersObjects) {
  struct Case {
    std::size_t task_on, held_on;
  };
  const Case cases[] = {{0, 1}, {1, 0}, {1, 2}, {2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "task on " << c.task_on << ", holding an object of " << c.held_on);
    std::promise<void> waiting;
    {
      Runtime rt(3, 1);
      const auto& executors = rt.worker_executors();
      asio::co_spawn(executors[c.task_on], hold_while_waiting(executors[c.held_on], waiting), asio::detached);
      waiting.get_future().wait();
    }
  }
}

// Counts the frames of the tasks below that are still alive.
class LiveFrame {
 public:
  explicit LiveFrame(std::atomic<int>& live) : live_(live) { ++live_; }
  ~LiveFrame() { --live_; }
  LiveFrame(const LiveFrame&) = delete;
  LiveFrame& operator=(const LiveFrame&) = delete;

 private:
  std::atomic<int>& live_;
};

asio::awaitable<void> wait_for_lock(AsyncMutex& mutex, std::atomic<int>& live) {
  LiveFrame frame(live);
  auto lock = co_await mutex.lock();
}

// Takes the lock and keeps it while it waits for a job of the pool or for a
// timer of its own. `waiting` is set once the wait has begun: a handler posted
// to its own context runs only after the one that starts the wait.
asio::awaitable<void> hold_lock(Runtime& rt, AsyncMutex& mutex, bool for_pool, std::atomic<int>& live,
                                std::promise<void>& waiting) {
  LiveFrame frame(live);
  auto lock = co_await mutex.lock();
  auto executor = co_await asio::this_coro::executor;
  asio::post(executor, [&waiting] { waiting.set_value(); });
  if (for_pool) {
    co_await rt.run_blocking([] {});
  } else {
    asio::steady_timer own(executor, std::chrono::hours(1));
    boost::system::error_code ec;
    co_await own.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Quitting while tasks wait for a lock whose holder waits for the pool (its
// job queued behind a busy one) or for a timer: every task ends while the
// contexts are whole, none with the state that owns the lock, which outlives
// the run time (a fault here leaves frames alive, then a use after free).
TEST(Runtime, ShutdownEndsTasksWaitingForALockOrThePool) {
  struct Case {
    unsigned workers;
    bool holder_waits_for_pool;
  };
  const Case cases[] = {{1, true}, {2, true}, {4, true}, {1, false}, {2, false}, {4, false}};
  constexpr int waiters = 6;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.workers << " workers, the holder waiting for "
                                      << (c.holder_waits_for_pool ? "the pool" : "a timer"));
    std::atomic<int> live{0};
    AsyncMutex mutex;
    Runtime rt(c.workers, 1);
    std::promise<void> busy, waiting;
    std::atomic<bool> release{false};
    if (c.holder_waits_for_pool) {
      asio::post(rt.blocking_pool(), [&] {
        busy.set_value();
        while (!release) std::this_thread::yield();
      });
      busy.get_future().wait();
    }
    spawn_on_worker(rt, 0, hold_lock(rt, mutex, c.holder_waits_for_pool, live, waiting));
    waiting.get_future().wait();
    for (int i = 0; i < waiters; ++i) spawn_on_worker(rt, i, wait_for_lock(mutex, live));
    while (mutex.waiting() < static_cast<std::size_t>(waiters)) std::this_thread::yield();
    if (c.holder_waits_for_pool) {
      // The pool stops while its busy job runs, as it does on quitting: the
      // holder's job stays queued.
      rt.blocking_pool().stop();
      release = true;
    }
    rt.shutdown();
    EXPECT_EQ(live.load(), 0);
  }
}

// A waiting handler that lives as long as `life_` and, at its first move
// after `on_move` was set, runs it: a move is how posting it begins, so the
// hook widens the moment between a resume taking the handler and the post
// reaching its context.
class HookedHandler {
 public:
  using executor_type = asio::any_io_executor;
  HookedHandler(executor_type executor, std::shared_ptr<int> life, std::shared_ptr<std::function<void()>> on_move)
      : executor_(std::move(executor)), life_(std::move(life)), on_move_(std::move(on_move)) {}
  HookedHandler(HookedHandler&& other) noexcept
      : executor_(std::move(other.executor_)), life_(std::move(other.life_)), on_move_(std::move(other.on_move_)) {
    if (on_move_ && *on_move_) std::exchange(*on_move_, nullptr)();
  }
  executor_type get_executor() const noexcept { return executor_; }
  void operator()() { life_.reset(); }

 private:
  executor_type executor_;
  std::shared_ptr<int> life_;
  std::shared_ptr<std::function<void()>> on_move_;
};

// A waiter resumed from a thread of no context (a transfer's, say) while the
// run time quits: quitting waits for the post under way, so the handler is
// run or dropped by the time shutdown() returns, never queued to a context
// already taken apart (a fault here keeps the handler alive past shutdown,
// and is a data race under ThreadSanitizer).
TEST(Runtime, ShutdownWaitsForAResumeUnderWayOnAnotherThread) {
  Runtime rt(1, 1);
  auto life = std::make_shared<int>(0);
  std::weak_ptr<int> alive = life;
  auto on_move = std::make_shared<std::function<void()>>();
  auto waiter = util::park(HookedHandler(rt.executor(), std::move(life), on_move));

  std::promise<void> posting;
  std::mutex m;
  std::condition_variable cv;
  bool shut = false;
  // Holds the post back until shutdown() has returned; a shutdown that waits
  // for the post, as it should, never returns meanwhile, and the bound only
  // lets that case go on.
  *on_move = [&] {
    posting.set_value();
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(1), [&] { return shut; });
  };
  std::thread resumer([&] { waiter->resume(); });
  posting.get_future().wait();
  rt.shutdown();
  {
    std::lock_guard lock(m);
    shut = true;
  }
  cv.notify_all();
  resumer.join();
  EXPECT_TRUE(alive.expired()) << "the handler was posted to a context after it was taken apart";
}

asio::awaitable<void> publish_under_lock(util::AsyncPublished<std::string>& value, std::string text,
                                         std::atomic<int>& done) {
  {
    auto guard = co_await value.lock();
    *guard = std::move(text);
  }
  ++done;
}

// A snapshot is the value as the last guard left it: a change under way is
// not seen, and taking a snapshot never waits for the lock, not even while
// its holder is on the reader's own thread.
TEST(AsyncPublished, SnapshotIsTheValueTheLastGuardLeft) {
  util::AsyncPublished<std::string> value("first");
  EXPECT_EQ(*value.snapshot(), "first");
  auto before = value.snapshot();
  {
    auto guard = value.try_lock();
    ASSERT_TRUE(guard);
    **guard = "half";
    EXPECT_EQ(*value.snapshot(), "first");
    **guard = "second";
    EXPECT_FALSE(value.try_lock());
  }
  EXPECT_EQ(*value.snapshot(), "second");
  EXPECT_EQ(*before, "first");  // a snapshot taken earlier keeps its value

  // A waiter in lock() publishes too, once its turn comes and its guard goes.
  Runtime rt(2, 1);
  std::atomic<int> done{0};
  {
    auto guard = value.try_lock();
    ASSERT_TRUE(guard);
    spawn_on_worker(rt, 1, publish_under_lock(value, "third", done));
    EXPECT_EQ(*value.snapshot(), "second");
  }
  wait_for(done, 1);
  EXPECT_EQ(*value.snapshot(), "third");
}
