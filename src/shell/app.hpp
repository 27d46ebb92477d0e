// The application handle every subsystem receives: managed state, events,
// windows by label, paths, the run time, exit and restart, and the hooks the
// composition root installs. Backend-neutral.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "shell/backend.hpp"
#include "shell/events.hpp"
#include "shell/facility.hpp"
#include "shell/ipc.hpp"
#include "shell/paths.hpp"
#include "util/runtime.hpp"

namespace kestro::shell {

class StoreRegistry;

enum class RunEvent { ready, exit_requested, exit };

// A close request of one window; the handler may prevent it.
struct CloseRequest {
  std::string label;
  bool prevented = false;
  void prevent_close() { prevented = true; }
};

// Handles application commands (names without "plugin:").
// Returns false when the name is unknown (the shell then answers "not found").
using CommandHandler = std::function<bool(InvokeCall&)>;

class App : public BackendHost {
 public:
  struct Options {
    unsigned workers = 4;
    unsigned blocking_threads = 4;
  };

  App(std::unique_ptr<Backend> backend, Paths paths, Options options);
  App(std::unique_ptr<Backend> backend, Paths paths) : App(std::move(backend), std::move(paths), Options{}) {}
  ~App() override;

  // ---- managed state, by type ----
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lk(state_mutex_);
    states_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lk(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // ---- events ----
  void emit(const std::string& event, const Json& payload);
  void emit_to(const std::string& label, const std::string& event, const Json& payload);
  EventBus& events() { return events_; }

  // ---- windows (main thread) ----
  std::shared_ptr<Window> get_window(const std::string& label) const;
  std::shared_ptr<Window> create_window(const WindowOptions& options);
  std::vector<std::string> window_labels() const;
  Backend& backend() { return *backend_; }

  // ---- loop ----
  void post_main(std::function<void()> fn) { backend_->post_main(std::move(fn)); }
  bool on_main_thread() const { return backend_->on_main_thread(); }
  // Runs `fn` on the main thread and waits for it (runs at once when already there).
  void run_on_main(const std::function<void()>& fn);

  // Asks the application to exit with `code`: the exit request runs, then the loop ends.
  void exit(int code);
  // Exit, then start this executable again in place of the process.
  void restart();
  bool restart_requested() const { return restart_requested_; }

  // Windows the configuration names: created when the loop starts, before setup.
  void add_configured_window(WindowOptions options) { configured_windows_.push_back(std::move(options)); }

  // ---- hooks (install before run) ----
  void on_setup(std::function<void(App&)> fn) { setup_ = std::move(fn); }
  void on_window_close(std::function<void(App&, CloseRequest&)> fn) { close_handler_ = std::move(fn); }
  void on_run_event(std::function<void(App&, RunEvent)> fn) { run_handler_ = std::move(fn); }
  // Before-exit work of the shell itself (flushing stores, releasing the instance lock).
  void on_before_exit(std::function<void()> fn) { before_exit_.push_back(std::move(fn)); }
  // What a page's facilities keep for it (resource ids, transfers) ends with
  // the page: its window went away, or the window shows a new document.
  void on_page_gone(std::function<void(const std::string& label)> fn) { page_gone_.push_back(std::move(fn)); }
  void set_command_handler(CommandHandler handler) { command_handler_ = std::move(handler); }
  // Without an access check every plug-in call is refused.
  void set_access_check(AccessCheck check) { access_check_ = std::move(check); }
  FacilityRegistry& facilities() { return facilities_; }

  // Runs the main loop; returns the exit code.
  int run();

  // ---- IPC entry: exactly one answer per call ----
  void invoke(InvokeCall call);

  // The windows' default icon, which the tray uses too.
  void set_default_icon(Icon icon) { default_icon_ = std::move(icon); }
  const Icon& default_icon() const { return default_icon_; }

  const Paths& paths() const { return paths_; }
  util::Runtime& runtime() { return *runtime_; }
  StoreRegistry& stores() { return *stores_; }

  // BackendHost
  bool on_close_requested(const std::string& label) override;
  void on_window_destroyed(const std::string& label) override;
  void on_page_replaced(const std::string& label) override { page_gone(label); }
  void on_window_focused(const std::string&, bool) override {}
  void on_invoke(InvokeCall call) override { invoke(std::move(call)); }

 private:
  void finish_exit();
  void page_gone(const std::string& label);

  std::unique_ptr<Backend> backend_;
  Paths paths_;
  EventBus events_;
  std::unique_ptr<StoreRegistry> stores_;

  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;

  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<Window>> windows_;

  std::function<void(App&)> setup_;
  std::function<void(App&, CloseRequest&)> close_handler_;
  std::function<void(App&, RunEvent)> run_handler_;
  std::vector<std::function<void()>> before_exit_;
  std::vector<std::function<void(const std::string&)>> page_gone_;
  CommandHandler command_handler_;
  AccessCheck access_check_;
  FacilityRegistry facilities_;

  Icon default_icon_;
  std::vector<WindowOptions> configured_windows_;
  std::atomic<bool> exiting_{false};
  std::atomic<bool> restart_requested_{false};
  int exit_code_ = 0;

  // Last member: its threads stop first, before anything they use goes away.
  std::unique_ptr<util::Runtime> runtime_;
};

}  // namespace kestro::shell
