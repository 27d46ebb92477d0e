#include "app/run.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>
#include <thread>

#include <spdlog/spdlog.h>

#include "app/dispatcher.hpp"
#include "app/exit_handling.hpp"
#include "app/setup.hpp"
#include "platform/autostart.hpp"
#include "build_settings.hpp"
#include "core/app_state.hpp"
#include "core/office_state.hpp"
#include "shell/headless/headless_backend.hpp"
#include "util/log.hpp"

namespace kestro::app {
namespace {

// SIGINT, SIGTERM and SIGHUP are taken by one thread and become the
// application's exit request; they are blocked everywhere else (children get
// a clean mask from the process layer).
sigset_t exit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void watch_exit_signals(shell::App& app) {
  std::thread([&app] {
    sigset_t set = exit_signals();
    int sig = 0;
    if (sigwait(&set, &sig) == 0) {
      spdlog::info("收到信号 {}，退出应用", sig);
      app.exit(0);
    }
  }).detach();
}

// Replaces this process with a fresh start of the same executable. Our
// descriptors are close-on-exec, so the instance lock and the listeners are
// released by the exec itself.
void restart_in_place(int argc, char** argv) {
  spdlog::default_logger()->flush();
  std::vector<char*> args(argv, argv + argc);
  args.push_back(nullptr);
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execv("/proc/self/exe", args.data());
  spdlog::error("重启失败: {}", std::strerror(errno));
}

}  // namespace

int run(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set = exit_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto paths = shell::Paths::from_environment(std::string(build::identifier));
  if (!paths) {
    std::fprintf(stderr, "%s\n", paths.error().c_str());
    return 1;
  }
  if (auto logging = util::init_logging({.folder = paths->app_log}); !logging)
    spdlog::warn("{}", logging.error());
  spdlog::info("{} {} 启动", build::product_name, build::version);

  auto state = std::make_shared<core::SharedAppState>();
  auto office = std::make_shared<core::OfficeStateHolder>();

  shell::App app(std::make_unique<shell::headless::HeadlessBackend>(), *paths);
  app.manage(state);
  app.manage(office);
  app.manage<platform::Autostart>(std::make_shared<platform::XdgAutostart>(platform::XdgAutostart::for_application(
      std::string(build::identifier), std::string(build::product_name), {"--autostart"})));
  app.on_window_close(handle_window_event);
  app.on_run_event(handle_run_event);
  app.on_setup([office](shell::App& a) { setup_app(a, office); });
  app.set_command_handler([&app](shell::InvokeCall& call) { return dispatch_command(app, call); });
  watch_exit_signals(app);
  int code = app.run();
  spdlog::info("{} 已退出 ({})", build::product_name, code);
  if (app.restart_requested()) restart_in_place(argc, argv);
  return code;
}

}  // namespace kestro::app
