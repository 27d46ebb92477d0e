// SIGINT, SIGTERM and SIGHUP become the application's exit request. They are
// blocked in every thread and taken by one watcher, so they can never end the
// process behind the exit handling's back (no port clean-up, no store flush).
#pragma once

#include "shell/app.hpp"

namespace kestro::app {

// Blocks the exit signals in the calling thread; threads it starts later
// inherit the mask. The entry point calls it before any library can start a
// thread of its own.
void block_exit_signals();

// Starts the watcher that turns each exit signal into `app.exit(0)` while
// the application runs; it answers them for as long as the process lives.
void watch_exit_signals(shell::App& app);
// Before `app` goes: an exit signal after it ends the process as usual.
void stop_watching_exit_signals();

// Unblocks every signal again (before the process image is replaced).
void clear_signal_mask();

}  // namespace kestro::app
