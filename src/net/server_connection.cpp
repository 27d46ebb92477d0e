#include "net/server_connection.hpp"

#include <sys/socket.h>

namespace kestro::net::detail {

void Connection::shut() {
  std::lock_guard lock(mutex_);
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
  open_ = false;
  deadline_.store(Clock::time_point::max());
  timer_.cancel();
}

void Connection::handed_over() {
  std::lock_guard lock(mutex_);
  open_ = false;
  deadline_.store(Clock::time_point::max());
  timer_.cancel();
}

void Connection::interrupt() {
  std::lock_guard lock(mutex_);
  interrupted_.store(true);
  if (open_) ::shutdown(descriptor_, SHUT_RDWR);
}

void Connection::run_until(Clock::time_point at) {
  deadline_.store(at);
  // A wait that ends before `at` re-arms for it. Should that wait be ending
  // just now, it reads the deadline stored above: both sides store before
  // they load, so at least one of them sees the other.
  if (at >= timer_at_.load()) return;
  std::lock_guard lock(mutex_);
  if (open_ && at < timer_at_.load()) arm(at);
}

void Connection::arm(Clock::time_point at) {
  timer_at_.store(at);
  timer_.expires_at(at);  // ends a wait under way; a late handler of it sees that it is not the latest and leaves
  timer_.async_wait([weak = weak_from_this(), wait = ++arming_](error_code ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    std::lock_guard lock(self->mutex_);
    if (wait == self->arming_) self->expire();
  });
}

void Connection::expire() {
  timer_at_.store(Clock::time_point::max());
  const auto deadline = deadline_.load();
  if (deadline == Clock::time_point::max() || !open_) return;  // nothing under way: the next operation arms again
  if (Clock::now() < deadline) {
    arm(deadline);
    return;
  }
  timed_out_.store(true);
  ::shutdown(descriptor_, SHUT_RDWR);
}

}  // namespace kestro::net::detail
