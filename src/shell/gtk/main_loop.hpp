// The GTK main loop as a queue other threads can post to. GTK and WebKit are
// touched from the main thread only; everything else posts here.
#pragma once

#include <functional>

namespace kestro::shell::gtk {

// Records the calling thread as the one that runs GTK (the one that
// initialised it).
void mark_main_thread();
bool is_main_thread();

// Queues `fn` on the default main context; never runs it inline, so a caller
// on the main thread sees the same ordering as any other. Thread-safe.
void post_to_main(std::function<void()> fn);

}  // namespace kestro::shell::gtk
