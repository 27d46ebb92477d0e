#include "releases/release_start.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "build_settings.hpp"
#include "platform/user_dirs.hpp"
#include "releases/installed_releases.hpp"
#include "releases/launch.hpp"
#include "releases/running_version.hpp"
#include "util/descriptors.hpp"

namespace kestro::releases {
namespace fs = std::filesystem;

namespace {

constexpr const char* self_executable = "/proc/self/exe";

// The first start's share of its trial's lock, from before the
// single-instance claim until the start is settled.
std::shared_ptr<TrialLock>& joined_lock() {
  static std::shared_ptr<TrialLock> lock;
  return lock;
}

// Replaces this process with `program`, given our own arguments. Returns
// only when the exec failed.
void exec_program(const char* program, int argc, char** argv) {
  util::close_on_exec_from(3);
  if (auto logger = spdlog::default_logger()) logger->flush();
  std::vector<char*> args(argv, argv + argc);
  args.push_back(nullptr);
  // The program starts with no signal blocked; ours stay as they were when it cannot.
  sigset_t none, kept;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, &kept);
  ::execv(program, args.data());
  const int err = errno;
  pthread_sigmask(SIG_SETMASK, &kept, nullptr);
  spdlog::error("[更新] 无法启动 {}: {}", program, std::strerror(err));
  std::fprintf(stderr, "cannot start %s: %s\n", program, std::strerror(err));
}

}  // namespace

std::optional<int> answer_check_run(int argc, char** argv, const StartRules& rules) {
  if (rules.version_file_counts) {
    std::error_code ec;
    const fs::path self = fs::read_symlink(self_executable, ec);
    if (!ec)
      if (auto version = version_beside(self)) set_running_version(*version);
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s\n", running_version().c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  return std::nullopt;
}

void hand_over_to_newer_release(int argc, char** argv, const StartRules& rules) {
  auto paths = shell::Paths::from_environment(std::string(build::identifier));
  if (!paths) return;
  const fs::path root = release_root(*paths);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  if (platform::env(release_trial_env)) {
    // The first start its installer made tries the trial with it, whatever
    // it finds, until it has confirmed itself.
    auto lock = TrialLock::share(root);
    if (lock) joined_lock() = std::make_shared<TrialLock>(std::move(*lock));
    else std::fprintf(stderr, "[更新] %s\n", lock.error().c_str());
    return;
  }
  // Someone tries a new release: its outcome decides what runs, so this
  // start waits for it (and then, most likely, hands over to it).
  if (!TrialLock::take_if_free(root)) {
    std::fprintf(stderr, "[更新] 新版本正在试运行，等待其结果\n");
    if (!wait_until_untried(root, rules.trial_patience))
      std::fprintf(stderr, "[更新] 新版本仍在试运行，不再等待\n");
  }
  std::error_code self_ec;
  const fs::path self = fs::read_symlink(self_executable, self_ec);
  if (self_ec) return;
  if (auto program = hand_over_target(root, self, running_version(), rules)) exec_program(program->c_str(), argc, argv);
}

std::optional<fs::path> hand_over_target(const fs::path& root, const fs::path& running_program,
                                         std::string_view running, const StartRules& rules) {
  const auto current = confirmed_release(root);
  if (!current) return std::nullopt;
  // The folder judged above, not the link again: an install may switch it
  // to a release on trial meanwhile.
  const fs::path folder = root / *current;
  std::error_code ec;
  if (fs::equivalent(folder, running_program.parent_path(), ec)) return std::nullopt;
  // A copy from another release folder (one refused, or left by an older
  // install) gives way to the current one, whatever its version; a newer
  // copy the user installed by hand runs itself.
  std::error_code root_ec;
  const bool from_a_release = fs::equivalent(running_program.parent_path().parent_path(), root, root_ec);
  if (!from_a_release && (!rules.newer || !rules.newer(*current, running))) return std::nullopt;
  if (!fs::exists(folder / release_program, ec)) return std::nullopt;
  return folder / release_program;
}

ReleaseStart settle_releases(const shell::Paths& paths) {
  const auto token = platform::env(release_trial_env);
  // Not passed on to what this start runs or restarts into.
  ::unsetenv(release_trial_env);
  std::error_code ec;
  const fs::path self = fs::read_symlink(self_executable, ec);
  ReleaseStart start = settle_release_root(release_root(paths), token, self);
  auto joined = std::exchange(joined_lock(), nullptr);
  if (start.trial_token && !start.lock) start.lock = std::move(joined);
  return start;
}

ReleaseStart settle_release_root(const fs::path& root, const std::optional<std::string>& token,
                                 const fs::path& running_program) {
  ReleaseStart start{root, std::nullopt, nullptr};
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return start;
  ReleaseState state = state_to_change(root);
  if (state.trial) {
    const ReleaseTrial trial = *state.trial;
    const bool on_trial = linked_release(root, current_release_link) == trial.version;
    std::error_code same_ec;
    if (on_trial && token == trial.token) {
      start.trial_token = token;
    } else if (auto free = TrialLock::take_if_free(root); !free) {
      // Its installer or its first start is still at it.
      spdlog::info("[更新] 新版本 {} 正在试运行，保持不变", trial.version);
    } else if (on_trial && fs::equivalent(root / trial.version, running_program.parent_path(), same_ec)) {
      // Started without its token (its installer ended before it could
      // start it): this is its first start, confirmed once its main loop runs.
      start.trial_token = trial.token;
      start.lock = std::make_shared<TrialLock>(std::move(*free));
      spdlog::info("[更新] 新版本 {} 首次启动", trial.version);
    } else if (on_trial) {
      auto undone = roll_back_trial(root, trial);
      if (!undone) spdlog::error("[更新] 恢复上一版本失败: {}", undone.error());
      else if (*undone) spdlog::warn("[更新] 新版本 {} 从未确认启动，已恢复上一版本", trial.version);
    } else {
      // Written down before a switch that never came.
      state.trial.reset();
      if (auto written = write_release_state(root, state); !written)
        spdlog::warn("[更新] 无法更新安装状态: {}", written.error());
    }
  }
  sweep_releases(root, running_program);
  return start;
}

void confirm_release_start(shell::App& app, const ReleaseStart& start, std::function<void(shell::App&)> on_confirmed) {
  if (!start.trial_token) return;
  app.post_main([&app, root = start.root, token = *start.trial_token, lock = start.lock,
                 on_confirmed = std::move(on_confirmed)] {
    auto confirmed = confirm_trial(root, token);
    // Confirmed or not, this start tries nothing more.
    if (lock) lock->release();
    if (!confirmed) {
      spdlog::error("[更新] 无法确认新版本: {}", confirmed.error());
      return;
    }
    if (!*confirmed) return;
    spdlog::info("[更新] 新版本 {} 已确认启动", running_version());
    if (on_confirmed) on_confirmed(app);
  });
}

int start_installed_release(int code, int argc, char** argv) {
  auto launch = take_release_launch();
  if (!launch) return code;
  if (launch_release(*launch, std::vector<std::string>(argv + 1, argv + argc)) == LaunchOutcome::confirmed)
    return code;
  exec_program(self_executable, argc, argv);
  return 1;
}

}  // namespace kestro::releases
