// A mutex for coroutines: waiting for it suspends the coroutine, never a
// thread. Waiters are resumed one at a time in the order they asked (FIFO),
// through their own executor; unlocking hands ownership straight to the next
// waiter, so no wake-up is lost and nobody can overtake a waiter. A waiter is
// parked with its context (util/waiter_parking.hpp), so that quitting ends it
// while every context is whole; unlocking passes a dropped waiter by.
#pragma once

#include "util/asio.hpp"
#include "util/waiter_parking.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kestro::util {

namespace asio = boost::asio;

class AsyncMutex;

// Owns the lock while alive.
class AsyncLock {
 public:
  AsyncLock() = default;
  explicit AsyncLock(AsyncMutex* m) : mutex_(m) {}
  AsyncLock(AsyncLock&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
  AsyncLock& operator=(AsyncLock&& o) noexcept {
    if (this != &o) {
      release();
      mutex_ = std::exchange(o.mutex_, nullptr);
    }
    return *this;
  }
  ~AsyncLock() { release(); }
  void release();
  bool owns() const { return mutex_ != nullptr; }

 private:
  AsyncMutex* mutex_ = nullptr;
};

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<AsyncLock> lock();

  bool try_lock() {
    std::lock_guard lk(m_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  // How many coroutines wait for the lock now.
  std::size_t waiting() const {
    std::lock_guard lk(m_);
    return waiters_.size();
  }

  void unlock() {
    for (;;) {
      std::shared_ptr<ParkedWaiter> next;
      {
        std::lock_guard lk(m_);
        if (waiters_.empty()) {
          locked_ = false;
          return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
      }
      if (next->resume()) return;  // the lock stays taken: it now belongs to that waiter
    }
  }

  template <class Token>
  auto async_acquire(Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) {
          std::unique_lock lk(m_);
          if (!locked_) {
            locked_ = true;
            lk.unlock();
            asio::post(std::move(handler));  // on its own executor
            return;
          }
          waiters_.push_back(park(std::move(handler)));
        },
        token);
  }

 private:
  mutable std::mutex m_;
  bool locked_ = false;
  std::deque<std::shared_ptr<ParkedWaiter>> waiters_;
};

// A free lock is taken at once: the caller goes on without the round through
// its executor that a wait costs (the status is read under this lock on every
// poll). FIFO holds, since a lock is free only while nobody waits.
inline asio::awaitable<AsyncLock> AsyncMutex::lock() {
  if (!try_lock()) co_await async_acquire(asio::use_awaitable);
  co_return AsyncLock(this);
}

inline void AsyncLock::release() {
  if (auto* m = std::exchange(mutex_, nullptr)) m->unlock();
}

// A value reachable only while its async mutex is held.
template <class T>
class AsyncGuarded {
 public:
  class Guard {
   public:
    Guard(AsyncLock lock, T* value) : lock_(std::move(lock)), value_(value) {}
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }

   private:
    AsyncLock lock_;
    T* value_;
  };

  template <class... Args>
  explicit AsyncGuarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  asio::awaitable<Guard> lock() {
    AsyncLock l = co_await mutex_.lock();
    co_return Guard(std::move(l), &value_);
  }

  // The guard at once while the lock is free, else nothing: a caller that
  // usually finds it free saves the two coroutine frames of lock().
  std::optional<Guard> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return Guard(AsyncLock(&mutex_), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

// A value changed under an async mutex, whose state as of the last change
// readers take without the lock. A record that every page polls many times a
// second is read this way: a poll never queues behind a writer, nor behind the
// hand-over of the lock from one waiter to the next, which, with waiters on
// other workers' threads, lasts as long as it takes to wake each one in turn.
template <class T>
class AsyncPublished {
 public:
  // Gives the value to change; when it goes, the value as it then is becomes
  // what snapshot() returns, before the lock passes on.
  class Guard {
   public:
    Guard(AsyncLock lock, AsyncPublished* owner) : lock_(std::move(lock)), owner_(owner) {}
    Guard(Guard&& o) noexcept : lock_(std::move(o.lock_)), owner_(std::exchange(o.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->publish();
    }
    T* operator->() const { return &owner_->value_; }
    T& operator*() const { return owner_->value_; }

   private:
    AsyncLock lock_;
    AsyncPublished* owner_;
  };

  template <class... Args>
  explicit AsyncPublished(Args&&... args)
      : value_(std::forward<Args>(args)...), published_(std::make_shared<const T>(value_)) {}

  asio::awaitable<Guard> lock() {
    AsyncLock l = co_await mutex_.lock();
    co_return Guard(std::move(l), this);
  }

  std::optional<Guard> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return Guard(AsyncLock(&mutex_), this);
  }

  // The value as the last guard left it; never waits for the lock.
  std::shared_ptr<const T> snapshot() const {
    std::lock_guard lk(published_mutex_);
    return published_;
  }

 private:
  void publish() {
    auto copy = std::make_shared<const T>(value_);
    std::lock_guard lk(published_mutex_);
    published_.swap(copy);
  }

  AsyncMutex mutex_;
  T value_;
  mutable std::mutex published_mutex_;  // held only to swap or copy the pointer
  std::shared_ptr<const T> published_;
};

}  // namespace kestro::util
