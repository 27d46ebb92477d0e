#include "app/exit_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <mutex>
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

namespace {

std::mutex watched_mutex;
shell::App* watched = nullptr;

}  // namespace

void watch_exit_signals(shell::App& app) {
  {
    std::lock_guard lock(watched_mutex);
    watched = &app;
  }
  // Every signal for as long as the process lives: a second one may come
  // while the first one's exit runs, or after the application has gone.
  std::thread([] {
    sigset_t set = exit_signals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) return;
      std::lock_guard lock(watched_mutex);
      if (watched) {
        spdlog::info("收到信号 {}，退出应用", sig);
        watched->exit(0);
        continue;
      }
      // The application has gone and the process lives on (an installer
      // waiting for the new release's first start): the signal ends it as it
      // would any program.
      ::signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      ::raise(sig);
    }
  }).detach();
}

void stop_watching_exit_signals() {
  std::lock_guard lock(watched_mutex);
  watched = nullptr;
}

void clear_signal_mask() {
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace kestro::app
