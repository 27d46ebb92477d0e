// Lets coroutines wait for a state that other threads change: the libcurl
// transfer threads and the server's stop() hand their news to coroutines this
// way. Waiters resume through their own executor, never on the notifier's
// thread, and a change made between the check and the suspension is not lost
// because both happen under the same lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "util/asio.hpp"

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
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            auto resume = [shared] {
              auto executor = asio::get_associated_executor(*shared);
              asio::post(executor, std::move(*shared));
            };
            std::unique_lock lock(mutex_);
            if (ready()) {
              lock.unlock();
              resume();
              return;
            }
            waiters_.push_back(std::move(resume));
          },
          asio::use_awaitable);
    }
  }

  // Applies `change` under the mutex, then wakes every waiter to re-check.
  template <class Change>
  void update(Change change) {
    std::vector<std::function<void()>> woken;
    {
      std::lock_guard lock(mutex_);
      change();
      woken.swap(waiters_);
    }
    for (auto& resume : woken) resume();
  }

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> waiters_;
};

}  // namespace kestro::net
