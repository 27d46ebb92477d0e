#include "util/waiter_parking.hpp"

namespace kestro::util {

bool ParkedWaiter::resume() {
  std::move_only_function<void()> resume;
  {
    std::lock_guard lock(mutex_);
    resume = std::exchange(resume_, nullptr);
  }
  // A dropped waiter's context may be gone: its parking is not touched.
  if (!resume) return false;
  parking_->forget(this);
  resume();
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
