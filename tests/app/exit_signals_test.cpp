#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/exit_signals.hpp"
#include "support/headless_app.hpp"

namespace kestro::app {
namespace {

// Run in a process of its own (the signals are the process's): the first
// SIGTERM ends the application through its exit, and one that comes after
// the application has gone (an installer waiting for its new release) ends
// the process, as it would any program.
void two_signals() {
  block_exit_signals();
  kestro::testing::HeadlessApp h;
  watch_exit_signals(h.app());
  ::kill(::getpid(), SIGTERM);
  h.app().run();
  stop_watching_exit_signals();
  std::fprintf(stderr, "the application has gone\n");
  ::kill(::getpid(), SIGTERM);
  // Here only when the second signal went unanswered.
  std::this_thread::sleep_for(std::chrono::seconds(60));
  std::_Exit(0);
}

TEST(ExitSignals, AreAnsweredForAsLongAsTheProcessLives) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(two_signals(), ::testing::KilledBySignal(SIGTERM), "the application has gone");
}

}  // namespace
}  // namespace kestro::app
