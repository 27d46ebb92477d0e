/*
 * Learns when a child process ends by waiting on a duplicate of its exit descriptor, so no thread
 * blocks. await_exit does this for one coroutine, with an optional limit; ServiceWatch keeps the
 * wait pending beside other work. Its State is shared with that wait and with work started through
 * unless_ended. The descriptor only signals; the status itself comes from try_wait.
 */
#include "zoduz/service_watch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <spdlog/spdlog.h>

#include "util/file_io.hpp"
#include "zoduz/run_time.hpp"

namespace kestro::zoduz {

namespace {

// The child's exit descriptor, duplicated (the child keeps its own) and made
// ready to be waited on from `executor`.
std::expected<asio::posix::stream_descriptor, std::string> exit_watch(asio::any_io_executor executor,
                                                                       const platform::Child& child) {
  const int fd = ::fcntl(child.exit_descriptor(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(util::errno_text(errno));
  asio::posix::stream_descriptor watch(executor);
  boost::system::error_code ec;
  watch.assign(fd, ec);
  // A failed assign leaves fd with this function, which must close it; after success the stream
  // descriptor owns it.
  if (ec) {
    ::close(fd);
    return std::unexpected(ec.message());
  }
  return watch;
}

}  // namespace

asio::awaitable<std::expected<std::optional<platform::ExitStatus>, std::string>> await_exit(
    platform::Child& child, std::optional<std::chrono::milliseconds> limit) {
  if (auto status = child.try_wait(); !status || *status) co_return status;
  auto executor = co_await asio::this_coro::executor;
  auto watch = exit_watch(executor, child);
  if (!watch) co_return std::unexpected(watch.error());
  // Shared with the timer's handler, which may run after this frame has moved on.
  auto exit_fd = std::make_shared<asio::posix::stream_descriptor>(std::move(*watch));
  boost::system::error_code ec;
  asio::steady_timer timer(executor);
  if (limit) {
    timer.expires_after(*limit);
    timer.async_wait([exit_fd](const boost::system::error_code& expired) {
      if (!expired) exit_fd->cancel();
    });
  }
  co_await exit_fd->async_wait(asio::posix::stream_descriptor::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
  timer.cancel();
  // Ended, or the limit passed (the wait was cancelled): the child answers which.
  auto status = child.try_wait();
  // When the child ends just as the limit passes, try_wait still yields its status, so the end
  // wins over the time-out. An abort without a limit comes back as an error.
  const bool timed_out = limit && ec == asio::error::operation_aborted;
  if (status && !*status && !timed_out) co_return std::unexpected(ec ? ec.message() : "the end was not reported");
  co_return status;
}

// pid_ is declared ahead of state_, so the pid is read before service is moved from.
ServiceWatch::ServiceWatch(asio::any_io_executor executor, platform::Child service)
    : pid_(service.pid()), state_(std::make_shared<State>(std::move(service))) {
  auto exit_fd = exit_watch(std::move(executor), state_->child);
  if (!exit_fd) {
    spdlog::warn("无法监视 Kestro 服务进程 PID {}: {}", pid_, exit_fd.error());
    return;
  }
  state_->exit_fd.emplace(std::move(*exit_fd));
  watch(state_);
}

ServiceWatch::~ServiceWatch() {
  if (!state_ || !state_->exit_fd) return;
  boost::system::error_code ec;
  state_->exit_fd->close(ec);  // the pending wait ends with operation_aborted
}

void ServiceWatch::look(State& state) {
  // A stored status is final; a failed try_wait stores nothing, so a later look asks again.
  if (state.status) return;
  if (auto status = state.child.try_wait(); status && *status) state.status = **status;
}

void ServiceWatch::watch(const std::shared_ptr<State>& state) {
  // The handler's copy of the pointer keeps State and its descriptor alive until the wait
  // completes, even when the ServiceWatch goes first.
  state->exit_fd->async_wait(asio::posix::stream_descriptor::wait_read,
                             [state](const boost::system::error_code& ec) {
                               if (ec) return;  // closed: nobody watches any more
                               state->changed.update([&] { look(*state); });
                             });
}

std::optional<platform::ExitStatus> ServiceWatch::ended() {
  std::lock_guard lock(state_->changed.mutex());
  look(*state_);
  return state_->status;
}

std::optional<platform::ExitStatus> ServiceWatch::failed() {
  std::lock_guard lock(state_->changed.mutex());
  look(*state_);
  return failing(*state_) ? state_->status : std::nullopt;
}

asio::awaitable<void> ServiceWatch::pause(std::chrono::milliseconds length) {
  // unless_ended wraps its result in an optional, which cannot hold void, hence the empty Slept.
  // The length is a parameter so that the sleeping coroutine has its own copy: it runs on after a
  // failure cuts the pause short.
  struct Slept {};
  auto sleep = [](std::chrono::milliseconds l) -> asio::awaitable<Slept> {
    co_await sleep_for(l);
    co_return Slept{};
  };
  (void)co_await unless_ended(sleep(length));
}

}  // namespace kestro::zoduz
