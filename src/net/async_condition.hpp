// Lets coroutines wait for a state that other threads change: the libcurl
// transfer threads and the server's stop() hand their news to coroutines this
// way. Waiters resume through their own executor, never on the notifier's
// thread, and a change made between the check and the suspension is not lost
// because both happen under the same lock. A waiter is parked with its
// context (util/waiter_parking.hpp), so that quitting ends it while every
// context is whole.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "util/asio.hpp"
#include "util/waiter_parking.hpp"

namespace kestro::net {

class AsyncCondition {
 public:
  AsyncCondition() = default;
  AsyncCondition(const AsyncCondition&) = delete;
  AsyncCondition& operator=(const AsyncCondition&) = delete;

  // Guards the state the predicates look at.
  std::mutex& mutex() { return mutex_; }

  // Resumes once `ready()` holds; `ready` runs with the mutex held.
  template <class Ready>
  asio::awaitable<void> wait(Ready ready) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (ready()) co_return;
      }
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [this, &ready](auto handler) {
            std::unique_lock lock(mutex_);
            if (ready()) {
              lock.unlock();
              asio::post(std::move(handler));  // on its own executor
              return;
            }
            waiters_.push_back(util::park(std::move(handler)));
          },
          asio::use_awaitable);
    }
  }

  // Applies `change` under the mutex, then wakes every waiter to re-check.
  template <class Change>
  void update(Change change) {
    std::vector<std::shared_ptr<util::ParkedWaiter>> woken;
    {
      std::lock_guard lock(mutex_);
      change();
      woken.swap(waiters_);
    }
    for (auto& waiter : woken) waiter->resume();  // a dropped one is passed by
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<util::ParkedWaiter>> waiters_;
};

}  // namespace kestro::net
