#include "releases/launch.hpp"

#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/process.hpp"
#include "releases/installed_releases.hpp"

namespace kestro::releases {
namespace {

std::mutex launch_mutex;
std::optional<ReleaseLaunch> scheduled;

enum class TrialState { pending, confirmed, undone };

// A trial that is gone was not confirmed when its version is refused:
// another start undid it (one that took the single-instance claim first,
// or a restart of the new start itself).
// A state file that cannot be read, or is gone, says nothing: the trial is
// taken as pending until the start ends or the time is up.
TrialState trial_state(const ReleaseLaunch& launch) {
  auto state = read_release_state(launch.root);
  if (!state || (state->trial && state->trial->token == launch.trial.token)) return TrialState::pending;
  if (state->refused == launch.trial.version) return TrialState::undone;
  std::error_code ec;
  if (!std::filesystem::exists(launch.root / release_state_file, ec)) return TrialState::pending;
  return TrialState::confirmed;
}

LaunchOutcome undo(const ReleaseLaunch& launch, const std::string& why) {
  auto undone = roll_back_trial(launch.root, launch.trial);
  if (!undone)
    spdlog::error("[更新] 新版本 {} 未能确认启动 ({})，恢复上一版本失败: {}", launch.trial.version, why, undone.error());
  else spdlog::error("[更新] 新版本 {} 未能确认启动 ({})，已恢复上一版本", launch.trial.version, why);
  return LaunchOutcome::rolled_back;
}

}  // namespace

void schedule_release_launch(ReleaseLaunch launch) {
  std::lock_guard lock(launch_mutex);
  scheduled = std::move(launch);
}

std::optional<ReleaseLaunch> take_release_launch() {
  std::lock_guard lock(launch_mutex);
  return std::exchange(scheduled, std::nullopt);
}

bool release_launch_scheduled() {
  std::lock_guard lock(launch_mutex);
  return scheduled.has_value();
}

LaunchOutcome launch_release(const ReleaseLaunch& launch, const std::vector<std::string>& args,
                             std::chrono::milliseconds limit) {
  // Watched before the start, so that no confirmation can slip past.
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch >= 0 && ::inotify_add_watch(watch, launch.root.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    ::close(watch);
    watch = -1;
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{watch};

  std::vector<std::string> argv{launch.executable.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::SpawnOptions options;
  options.in = platform::Stdio::null;
  options.detach = platform::Detach::session;
  options.env.set(release_trial_env, launch.trial.token);
  auto child = platform::Child::spawn(argv, std::move(options));
  if (!child) return undo(launch, child.error());

  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const TrialState trial = trial_state(launch);
    if (trial == TrialState::confirmed) {
      spdlog::info("[更新] 已启动新版本: {}", launch.executable.string());
      return LaunchOutcome::confirmed;
    }
    if (trial == TrialState::undone) {
      // What it runs is no longer current.
      (void)child->kill();
      (void)child->wait();
      return undo(launch, "另一次启动已恢复上一版本");
    }
    if (auto ended = child->try_wait(); ended && *ended) {
      // It may have confirmed just before it ended.
      if (trial_state(launch) != TrialState::pending) continue;
      const platform::ExitStatus& s = **ended;
      return undo(launch, s.code ? "退出码 " + std::to_string(*s.code) : "信号 " + std::to_string(s.signal));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      (void)child->kill();
      (void)child->wait();
      return undo(launch, std::to_string(limit.count() / 1000) + " 秒内未确认");
    }
    // Woken by a change of the state file or by the end of the child; without
    // a watch, the state is looked at again every second.
    pollfd fds[2] = {{child->exit_descriptor(), POLLIN, 0}, {watch, POLLIN, 0}};
    const int wait_ms = static_cast<int>(std::min<long long>(left.count(), watch >= 0 ? left.count() : 1000));
    if (::poll(fds, watch >= 0 ? 2 : 1, wait_ms) > 0 && (fds[1].revents & POLLIN)) {
      char events[4096];
      while (::read(watch, events, sizeof events) > 0) {
      }
    }
  }
}

}  // namespace kestro::releases
