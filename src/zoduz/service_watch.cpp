#include "zoduz/service_watch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "util/file_io.hpp"
#include "zoduz/run_time.hpp"

namespace kestro::zoduz {

ServiceWatch::ServiceWatch(asio::any_io_executor executor, platform::Child service)
    : pid_(service.pid()), state_(std::make_shared<State>(std::move(service))) {
  const int fd = ::fcntl(state_->child.exit_descriptor(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    spdlog::warn("无法监视 Kestro 服务进程 PID {}: {}", pid_, util::errno_text(errno));
    return;
  }
  boost::system::error_code ec;
  state_->exit_fd.emplace(executor);
  state_->exit_fd->assign(fd, ec);
  if (ec) {
    ::close(fd);
    state_->exit_fd.reset();
    spdlog::warn("无法监视 Kestro 服务进程 PID {}: {}", pid_, ec.message());
    return;
  }
  watch(state_);
}

ServiceWatch::~ServiceWatch() {
  if (!state_ || !state_->exit_fd) return;
  boost::system::error_code ec;
  state_->exit_fd->close(ec);  // the pending wait ends with operation_aborted
}

void ServiceWatch::look(State& state) {
  if (state.status) return;
  if (auto status = state.child.try_wait(); status && *status) state.status = **status;
}

void ServiceWatch::watch(const std::shared_ptr<State>& state) {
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
  struct Slept {};
  auto sleep = [](std::chrono::milliseconds l) -> asio::awaitable<Slept> {
    co_await sleep_for(l);
    co_return Slept{};
  };
  (void)co_await unless_ended(sleep(length));
}

}  // namespace kestro::zoduz
