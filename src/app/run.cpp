#include "app/run.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <spdlog/spdlog.h>

#include "app/dispatcher.hpp"
#include "app/setup.hpp"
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

}  // namespace

int run(int, char**) {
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
  app.on_setup([office](shell::App& a) { setup_app(a, office); });
  app.set_command_handler([&app](shell::InvokeCall& call) { return dispatch_command(app, call); });
  watch_exit_signals(app);
  int code = app.run();
  spdlog::info("{} 已退出 ({})", build::product_name, code);
  return code;
}

}  // namespace kestro::app
