/*
 * Spawns a program and does not wait for it: success means that it started, not that it opened the
 * address.
 */
#include "shell/gtk/system_opener.hpp"

#include <signal.h>

#include <glib.h>

namespace kestro::shell::gtk {

namespace {
// Runs in the child between fork and exec: async-signal-safe calls only.
void restore_signals(gpointer) {
  // A blocked mask and ignored signals survive exec, so both are reset before the new program
  // loads.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
}
}  // namespace

std::expected<void, std::string> open_with_system(const std::vector<std::string>& command, const std::string& uri) {
  if (command.empty()) return std::unexpected(std::string("no opener configured"));
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  // The pointers borrow from `command` and `uri`, which outlive the spawn call. {"xdg-open"}
  // becomes {"xdg-open", uri, null}.
  argv.push_back(const_cast<char*>(uri.c_str()));
  argv.push_back(nullptr);
  GError* error = nullptr;
  gboolean ok = g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, restore_signals, nullptr, nullptr,
                              &error);
  if (!ok) {
    std::string text = error ? error->message : "spawn failed";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  return {};
}

}  // namespace kestro::shell::gtk
