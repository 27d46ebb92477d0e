#include "shell/gtk/main_loop.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <glib.h>

namespace kestro::shell::gtk {

namespace {
std::atomic<std::thread::id> main_thread_id{};

// Work waits in a queue of our own rather than inside GLib: the hand-over
// from the posting thread to the main thread is then ordered by a lock that
// ThreadSanitizer sees (GLib's are futexes it cannot follow), and one idle
// source at a time carries the whole queue in posting order.
struct Posted {
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  bool scheduled = false;  // an idle source will run the queue
};

// Never destroyed: work still queued at exit may own objects whose release
// posts again.
Posted& posted() {
  static auto* p = new Posted;
  return *p;
}

gboolean run_posted(gpointer) {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(posted().mutex);
    batch.swap(posted().queue);
    posted().scheduled = false;
  }
  // Work posted while this batch runs waits for the next round, as it would
  // behind sources already dispatched.
  for (auto& fn : batch) fn();
  return G_SOURCE_REMOVE;
}
}  // namespace

void mark_main_thread() { main_thread_id = std::this_thread::get_id(); }

bool is_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> fn) {
  bool schedule = false;
  {
    std::lock_guard lock(posted().mutex);
    posted().queue.push_back(std::move(fn));
    schedule = !std::exchange(posted().scheduled, true);
  }
  // G_PRIORITY_DEFAULT: posted work is as urgent as input, not starved behind redraws.
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, nullptr, nullptr);
}

}  // namespace kestro::shell::gtk
