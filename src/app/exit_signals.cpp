#include "app/exit_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include <spdlog/spdlog.h>

namespace kestro::app {
namespace {

sigset_t exit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void block_exit_signals() {
  sigset_t set = exit_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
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

void clear_signal_mask() {
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace kestro::app
