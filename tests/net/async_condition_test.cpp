#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/async_condition.hpp"
#include "util/runtime.hpp"

using namespace kestro;

namespace {

asio::awaitable<void> wait_for_ever(net::AsyncCondition& condition, std::atomic<int>& started, std::atomic<int>& live) {
  ++live;
  struct Gone {
    std::atomic<int>& live;
    ~Gone() { --live; }
  } gone{live};
  ++started;  // the wait below parks within this same handler
  co_await condition.wait([] { return false; });
}

}  // namespace

// Quitting while tasks of every worker wait for a condition that never comes:
// each one ends while the contexts are whole, none later with the condition,
// which outlives the run time (a fault here leaves frames alive, then a use
// after free).
TEST(AsyncCondition, ShutdownEndsItsWaiters) {
  struct Case {
    unsigned workers;
  };
  const Case cases[] = {{1}, {2}, {4}};
  constexpr int waiters = 6;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.workers << " workers");
    std::atomic<int> started{0}, live{0};
    net::AsyncCondition condition;
    util::Runtime rt(c.workers, 1);
    const auto& executors = rt.worker_executors();
    for (int i = 0; i < waiters; ++i)
      asio::co_spawn(executors[i % executors.size()], wait_for_ever(condition, started, live), asio::detached);
    // A worker finishes the handler it runs before it stops: each task seen
    // started is parked by the time the run time stops.
    while (started.load() < waiters) std::this_thread::yield();
    rt.shutdown();
    EXPECT_EQ(live.load(), 0);
  }
}
