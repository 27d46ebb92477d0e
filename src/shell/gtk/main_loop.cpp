#include "shell/gtk/main_loop.hpp"

#include <atomic>
#include <thread>

#include <glib.h>

namespace kestro::shell::gtk {

namespace {
std::atomic<std::thread::id> main_thread_id{};

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

void mark_main_thread() { main_thread_id = std::this_thread::get_id(); }

bool is_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> fn) {
  // G_PRIORITY_DEFAULT: posted work is as urgent as input, not starved behind redraws.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), drop_posted);
}

}  // namespace kestro::shell::gtk
