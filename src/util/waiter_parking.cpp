#include "util/waiter_parking.hpp"

namespace kestro::util {

bool ParkedWaiter::resume() {
  // The handler is posted, and the parking told, under the lock: a context
  // that drops its waiters when quitting waits in drop() for a resume under
  // way on another thread (a transfer's, say), so nothing is posted to it
  // while it is taken apart, and its parking outlives the call.
  std::lock_guard lock(mutex_);
  // A dropped waiter's context may be gone: its parking is not touched.
  if (!resume_) return false;
  std::exchange(resume_, nullptr)();
  parking_->forget(this);
  return true;
}

bool ParkedWaiter::drop() {
  std::move_only_function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    handler = std::exchange(resume_, nullptr);
  }
  return static_cast<bool>(handler);  // destroyed here, outside the lock
}

std::size_t WaiterParking::drop_all() {
  std::unordered_map<ParkedWaiter*, std::shared_ptr<ParkedWaiter>> parked;
  {
    std::lock_guard lock(mutex_);
    parked.swap(waiters_);
  }
  std::size_t dropped = 0;
  for (auto& [raw, waiter] : parked)
    if (waiter->drop()) ++dropped;
  return dropped;
}

void WaiterParking::enlist(const std::shared_ptr<ParkedWaiter>& waiter) {
  std::lock_guard lock(mutex_);
  waiters_.emplace(waiter.get(), waiter);
}

void WaiterParking::forget(ParkedWaiter* waiter) {
  std::lock_guard lock(mutex_);
  waiters_.erase(waiter);
}

}  // namespace kestro::util
