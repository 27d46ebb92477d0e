/*
 * Ties the backend's windows and main loop to events, stores, worker threads and the commands
 * pages send. Events and exit requests are posted to the main thread; the window map has its own
 * mutex, so lookups need no such hop. A page's command passes an access check, then goes to a
 * facility or to the application's handler. The run ends through exit, which makes the backend
 * quit, after which the exit hooks run and the stores are flushed.
 */
#include "shell/app.hpp"

#include <future>

#include "shell/origins.hpp"
#include "shell/store.hpp"

namespace kestro::shell {

App::App(std::unique_ptr<Backend> backend, Paths paths, Options options)
    : backend_(std::move(backend)),
      paths_(std::move(paths)),
      events_([this](const std::string& page_label, const EventDelivery& delivery) {
        post_main([this, page_label, delivery] {
          // The listener was chosen when the event was emitted. Since then the
          // page may have reloaded or its window been made anew, and the new
          // document numbers its handlers from 1 again: the old listener's
          // delivery would reach whichever new handler has its number. Pages
          // go and unlisten on this thread, so the check holds for the delivery.
          if (!events_.page_listening(page_label, delivery.listener_id)) return;
          // Looked up at delivery, not at emit: a window destroyed in between is skipped.
          if (auto w = get_window(page_label)) w->deliver_event(delivery);
        });
      }),
      stores_(std::make_unique<StoreRegistry>(paths_)),
      runtime_(std::make_unique<util::Runtime>(options.workers, options.blocking_threads)) {
  backend_->attach(this);
}

App::~App() {
  // Before the flush, so that work on the runtime does not write to the stores after it.
  runtime_->shutdown();
  stores_->flush_all();
}

void App::emit(const std::string& event, const Json& payload) { events_.emit(event, util::to_json_text(payload)); }

void App::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  events_.emit_to(label, event, util::to_json_text(payload));
}

std::shared_ptr<Window> App::get_window(const std::string& label) const {
  std::lock_guard lk(windows_mutex_);
  auto it = windows_.find(label);
  // The shared pointer is copied under the lock, so the window outlives its removal from the map
  // while the caller holds it.
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<Window> App::create_window(const WindowOptions& options) {
  // A label already in use gives back its window, and the other options are ignored.
  if (auto existing = get_window(options.label)) return existing;
  auto w = backend_->create_window(options);
  if (!w) return nullptr;
  std::lock_guard lk(windows_mutex_);
  windows_[options.label] = w;
  return w;
}

std::vector<std::string> App::window_labels() const {
  std::lock_guard lk(windows_mutex_);
  std::vector<std::string> out;
  for (const auto& [label, _] : windows_) out.push_back(label);
  return out;
}

void App::run_on_main(const std::function<void()>& fn) {
  // Posting and then waiting on the main thread itself would block the loop that has to run the
  // task.
  if (on_main_thread()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto fut = done.get_future();
  // Capturing by reference is sound because this frame waits until the task has run.
  post_main([&] {
    fn();
    done.set_value();
  });
  fut.wait();
}

void App::exit(int code) {
  post_main([this, code] {
    // The first request wins: after exit(3), a later exit(0) changes nothing and the code stays 3.
    if (exiting_.exchange(true)) return;
    exit_code_ = code;
    if (run_handler_) run_handler_(*this, RunEvent::exit_requested);
    backend_->quit();
  });
}

void App::restart() {
  // Set at once, outside the posted task, so it holds even when an earlier exit supplies the code.
  restart_requested_ = true;
  exit(0);
}

int App::run() {
  backend_->run([this] {
    for (const auto& options : configured_windows_) create_window(options);
    if (setup_) setup_(*this);
    if (run_handler_) run_handler_(*this, RunEvent::ready);
  });
  finish_exit();
  return exit_code_;
}

void App::finish_exit() {
  if (run_handler_) run_handler_(*this, RunEvent::exit);
  // Run before the flush, so what these hooks put in the stores is still saved.
  for (auto& fn : before_exit_) fn();
  stores_->flush_all();
}

void App::invoke(InvokeCall call) {
  // Copied so that the handlers below can still answer the page after a throw.
  const Responder responder = call.responder;
  try {
    if (call.command.starts_with("plugin:")) {
      std::optional<GrantedScopes> scopes;
      if (access_check_) scopes = access_check_(call.command, call.label, call.origin);
      // With no access check installed, scopes stays empty and every plugin command is refused.
      if (!scopes) {
        responder.reject("Command " + call.command + " not allowed by ACL");
        return;
      }
      const FacilityHandler* handler = facilities_.find(call.command);
      if (!handler) {
        // The reply names only the part after the bar: "plugin:a|b" gives "Command b not found".
        auto bar = call.command.find('|');
        responder.reject("Command " + (bar == std::string::npos ? call.command : call.command.substr(bar + 1)) +
                         " not found");
        return;
      }
      FacilityCall fc{*this,        call.command, CommandArgs(call.command, std::move(call.args)),
                      call.label,   call.origin,  std::move(*scopes),
                      responder};
      (*handler)(fc);
      return;
    }
    // Application commands answer our own pages only: a foreign page that a
    // window ends up showing must not reach file reading or key setting.
    if (!is_app_origin(call.origin)) {
      responder.reject("Command " + call.command + " not allowed by ACL");
      return;
    }
    // True means the handler took the call; otherwise it is answered here as unknown.
    if (command_handler_ && command_handler_(call)) return;
    responder.reject("Command " + call.command + " not found");
  } catch (const std::exception& e) {
    responder.reject(e.what());
  } catch (...) {
    responder.reject("unknown error");
  }
}

bool App::on_close_requested(const std::string& label) {
  CloseRequest request{label};
  if (close_handler_) close_handler_(*this, request);
  return request.prevented;
}

void App::on_window_destroyed(const std::string& label) {
  {
    std::lock_guard lk(windows_mutex_);
    windows_.erase(label);
  }
  // Outside the lock, since the callbacks may look up windows, which takes the same mutex.
  page_gone(label);
}

void App::page_gone(const std::string& label) {
  events_.forget_page(label);
  for (const auto& fn : page_gone_) fn(label);
}

}  // namespace kestro::shell
