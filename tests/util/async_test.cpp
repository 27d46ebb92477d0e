#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "util/async_mutex.hpp"
#include "util/runtime.hpp"

using namespace kestro;
using util::AsyncMutex;
using util::Runtime;

namespace {

// Waits until `done` reaches `n` (the tasks run on other threads).
void wait_for(std::atomic<int>& done, int n) {
  while (done.load() < n) std::this_thread::yield();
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
    rt.spawn(record_turn(mutex, i, order_mutex, order, done));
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
    rt.spawn(count_under_lock(mutex, rounds, inside, max_inside, counter, done));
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
