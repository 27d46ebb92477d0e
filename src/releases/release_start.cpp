#include "releases/release_start.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  // A new release's first start runs itself, whatever it finds.
  if (platform::env(release_trial_env)) return;
  auto paths = shell::Paths::from_environment(std::string(build::identifier));
  if (!paths) return;
  const fs::path root = release_root(*paths);
  const auto current = confirmed_release(root);
  if (!current) return;
  // A newer copy the user installed by hand runs itself.
  if (!rules.newer || !rules.newer(*current, running_version())) return;
  // The folder judged above, not the link again: an install may switch it
  // to a release on trial meanwhile.
  const fs::path program = root / *current / release_program;
  std::error_code ec;
  if (fs::equivalent(program, self_executable, ec) || ec) return;
  exec_program(program.c_str(), argc, argv);
}

ReleaseStart settle_releases(const shell::Paths& paths) {
  ReleaseStart start{release_root(paths), std::nullopt};
  const auto token = platform::env(release_trial_env);
  // Not passed on to what this start runs or restarts into.
  ::unsetenv(release_trial_env);
  std::error_code ec;
  if (!fs::is_directory(start.root, ec)) return start;
  ReleaseState state = read_release_state(start.root);
  if (state.trial) {
    const bool on_trial = linked_release(start.root, current_release_link) == state.trial->version;
    if (on_trial && token == state.trial->token) {
      start.trial_token = token;
    } else if (on_trial) {
      auto undone = roll_back_trial(start.root, {});
      if (!undone) spdlog::error("[更新] 恢复上一版本失败: {}", undone.error());
      else if (*undone) spdlog::warn("[更新] 新版本 {} 从未确认启动，已恢复上一版本", **undone);
    } else {
      // Written down before a switch that never came.
      state.trial.reset();
      if (auto written = write_release_state(start.root, state); !written)
        spdlog::warn("[更新] 无法更新安装状态: {}", written.error());
    }
  }
  sweep_releases(start.root);
  return start;
}

void confirm_release_start(shell::App& app, const ReleaseStart& start, std::function<void(shell::App&)> on_confirmed) {
  if (!start.trial_token) return;
  app.post_main([&app, root = start.root, token = *start.trial_token, on_confirmed = std::move(on_confirmed)] {
    auto confirmed = confirm_trial(root, token);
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
