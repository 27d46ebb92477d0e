// A window system without windows: windows are records, the main loop is a
// queue run on the thread that calls run(). Tests drive the whole shell
// through it, and test pages call in as a given label and origin.
#pragma once

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "shell/app.hpp"
#include "shell/backend.hpp"

namespace kestro::shell::headless {

class HeadlessWindow : public Window {
 public:
  HeadlessWindow(BackendHost* host, WindowOptions options);
  const std::string& label() const override { return options_.label; }
  void show() override { visible_ = true; minimized_ = false; }
  void hide() override { visible_ = false; }
  void set_focus() override {
    focused_ = true;
    presented_token_ = std::exchange(pending_token_, {});
  }
  void set_activation_token(const std::string& token) override { pending_token_ = token; }
  void minimize() override { minimized_ = true; }
  void unminimize() override { minimized_ = false; }
  void maximize() override { maximized_ = true; }
  void unmaximize() override { maximized_ = false; }
  void set_size(LogicalSize size) override;
  void set_position(PhysicalPosition position) override { position_ = position; }
  void set_always_on_top(bool on) override { always_on_top_ = on; }
  void start_dragging() override {}
  void close() override;
  void destroy() override;

  bool is_visible() const override { return visible_; }
  bool is_maximized() const override { return maximized_; }
  bool is_minimized() const override { return minimized_; }
  bool is_focused() const override { return focused_; }
  PhysicalSize inner_size() const override { return size_; }
  std::optional<PhysicalPosition> outer_position() const override {
    return position_known_ ? std::optional(position_) : std::nullopt;
  }
  double scale_factor() const override { return monitor_ ? monitor_->scale_factor : 1.0; }
  std::optional<Monitor> current_monitor() const override { return monitor_; }
  void deliver_event(const EventDelivery& delivery) override;

  // Test access.
  const WindowOptions& options() const { return options_; }
  bool always_on_top() const { return always_on_top_; }
  bool destroyed() const { return destroyed_; }
  std::vector<EventDelivery> deliveries() const;
  void set_monitor(std::optional<Monitor> m) { monitor_ = std::move(m); }
  // As a window system that tells no position (Wayland).
  void set_position_known(bool known) { position_known_ = known; }
  // The activation token the window was last focused with.
  const std::string& presented_token() const { return presented_token_; }

 private:
  BackendHost* host_;
  WindowOptions options_;
  bool visible_, focused_ = false, minimized_ = false, maximized_ = false, always_on_top_, destroyed_ = false;
  PhysicalSize size_;
  PhysicalPosition position_;
  bool position_known_ = true;
  std::string pending_token_, presented_token_;
  std::optional<Monitor> monitor_;
  mutable std::mutex deliveries_mutex_;
  std::vector<EventDelivery> deliveries_;
};

class HeadlessBackend : public Backend {
 public:
  HeadlessBackend();
  void attach(BackendHost* host) override { host_ = host; }
  void run(std::function<void()> ready) override;
  void quit() override;
  void post_main(std::function<void()> fn) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  std::shared_ptr<Window> create_window(const WindowOptions& options) override;
  std::vector<Monitor> monitors() const override { return monitors_; }
  std::optional<Monitor> primary_monitor() const override;
  std::string create_tray(const TrayOptions& options) override;

  // Test controls.
  void set_monitors(std::vector<Monitor> monitors) { monitors_ = std::move(monitors); }
  void set_tray_available(bool available) { tray_available_ = available; }
  const std::optional<TrayOptions>& tray() const { return tray_; }
  // Blocks until the loop has started.
  void wait_until_running();

 private:
  BackendHost* host_ = nullptr;
  std::thread::id main_thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  bool running_ = false;
  std::vector<Monitor> monitors_;
  bool tray_available_ = true;
  std::optional<TrayOptions> tray_;
};

// A page standing in a window: calls commands as that window's page, from a
// chosen origin, and reads what was delivered to it.
class TestPage {
 public:
  struct Answer {
    bool ok = false;
    std::string json;  // the result, or the error as a JSON string
    Json value() const { return Json::parse(json); }
    std::string error() const { return ok ? std::string() : Json::parse(json).get<std::string>(); }
  };

  TestPage(App& app, std::string label, std::string origin = "kestro://localhost")
      : app_(app), label_(std::move(label)), origin_(std::move(origin)) {}

  // Sends the call from the main thread and returns its answer's future.
  std::future<Answer> invoke_async(const std::string& command, Json args = Json::object());
  // Waits for the answer (fails the wait after `timeout`, answering "timeout").
  Answer invoke(const std::string& command, Json args = Json::object(),
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::uint64_t listen(const std::string& event, EventTarget target = EventTarget::any());
  std::vector<EventDelivery> deliveries() const;

 private:
  App& app_;
  std::string label_;
  std::string origin_;
};

}  // namespace kestro::shell::headless
