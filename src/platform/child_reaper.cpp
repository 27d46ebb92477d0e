#include "platform/child_reaper.hpp"

#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dir_handle.hpp"
#include "platform/pidfd.hpp"
#include "util/file_io.hpp"

namespace kestro::platform {
namespace {

class Reaper {
 public:
  static Reaper* instance() {
    // Never destroyed: the thread may still be polling while static
    // destructors run at exit.
    static Reaper* reaper = new Reaper();
    return reaper;
  }

  void add(UniqueFd pidfd) {
    if (!running_) {
      // Without the thread the child would stay a zombie until we exit;
      // waiting here would block the caller for the child's whole life.
      return;
    }
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(pidfd));
    }
    std::uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

 private:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_.valid()) {
      spdlog::warn("child reaper unavailable: {}", util::errno_text(errno));
      return;
    }
    try {
      std::thread([this] { loop(); }).detach();
      running_ = true;
    } catch (const std::system_error& e) {
      spdlog::warn("child reaper unavailable: {}", util::errno_text(e.code().value()));
    }
  }

  void loop() {
    std::vector<UniqueFd> watched;
    std::vector<pollfd> polled;
    for (;;) {
      polled.clear();
      polled.push_back({wake_.get(), POLLIN, 0});
      for (const auto& fd : watched) polled.push_back({fd.get(), POLLIN, 0});
      if (::poll(polled.data(), polled.size(), -1) < 0) continue;  // EINTR

      if (polled[0].revents & POLLIN) {
        std::uint64_t count;
        while (::read(wake_.get(), &count, sizeof count) > 0) {
        }
        std::lock_guard lock(mutex_);
        for (auto& fd : incoming_) watched.push_back(std::move(fd));
        incoming_.clear();
      }

      // Walk backwards so erasing keeps the pollfd indices valid (watched[i]
      // is polled[i + 1]; new arrivals sit past the polled range).
      for (std::size_t i = polled.size() - 1; i >= 1; --i) {
        if (polled[i].revents == 0) continue;
        siginfo_t info{};
        int rc = ::waitid(P_PIDFD, static_cast<id_t>(polled[i].fd), &info, WEXITED | WNOHANG);
        if (rc == 0 && info.si_pid == 0) continue;  // not ended yet
        watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(i - 1));
      }
    }
  }

  UniqueFd wake_;
  bool running_ = false;
  std::mutex mutex_;
  std::vector<UniqueFd> incoming_;
};

}  // namespace

void reap_in_background(UniqueFd pidfd) { Reaper::instance()->add(std::move(pidfd)); }

std::size_t reap_inherited_children() {
  // Each thread lists the children it started; after an exec the one thread
  // left holds them all, but threads that libraries started at load may
  // have lists of their own.
  std::vector<pid_t> children;
  DirHandle tasks(::opendir("/proc/self/task"));
  if (!tasks) return 0;
  while (dirent* task = ::readdir(tasks.get())) {
    if (task->d_name[0] == '.') continue;
    auto listed = util::read_file(std::string("/proc/self/task/") + task->d_name + "/children");
    if (!listed) continue;
    std::string_view rest = *listed;
    for (;;) {
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
      pid_t pid = 0;
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
      if (ec != std::errc()) break;
      if (pid > 0) children.push_back(pid);
      rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    }
  }
  std::size_t taken = 0;
  for (pid_t pid : children) {
    // A child's pid cannot pass to another process before we reap it, so
    // the descriptor names the very child listed, ended or not.
    UniqueFd pidfd(open_pidfd(pid));
    if (!pidfd.valid()) continue;
    reap_in_background(std::move(pidfd));
    ++taken;
  }
  return taken;
}

}  // namespace kestro::platform
