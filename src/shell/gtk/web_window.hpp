// One window of the application: a GtkWindow holding one WebKitWebView with
// its own user-content manager, bridge token and bootstrap script. Internal
// to the GTK backend; main thread only (calls from elsewhere are moved there).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/view_environment.hpp"
#include "shell/window.hpp"

namespace kestro::shell::gtk {

class GtkWebWindow final : public Window, public std::enable_shared_from_this<GtkWebWindow> {
 public:
  static std::shared_ptr<GtkWebWindow> create(std::shared_ptr<const ViewEnvironment> environment,
                                              const WindowOptions& options);
  ~GtkWebWindow() override;

  const std::string& label() const override { return options_.label; }

  void show() override;
  void hide() override;
  void set_focus() override;
  void set_activation_token(const std::string& token) override;
  void minimize() override;
  void unminimize() override;
  void maximize() override;
  void unmaximize() override;
  void set_size(LogicalSize size) override;
  void set_position(PhysicalPosition position) override;
  void set_always_on_top(bool on) override;
  void start_dragging() override;
  void close() override;
  void destroy() override;

  bool is_visible() const override;
  bool is_maximized() const override;
  bool is_minimized() const override;
  bool is_focused() const override;
  PhysicalSize inner_size() const override;
  PhysicalSize outer_size() const override;
  std::optional<PhysicalPosition> outer_position() const override;
  double scale_factor() const override;
  std::optional<Monitor> current_monitor() const override;

  void deliver_event(const EventDelivery& delivery) override;

  // For the backend and its tests.
  bool alive() const { return window_ != nullptr; }
  WebKitWebView* view() const { return view_; }
  GtkWindow* gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
  // Runs `script` in the main frame; `done` gets the result as JSON text.
  void evaluate(const std::string& script, std::function<void(std::expected<std::string, std::string>)> done);

 private:
  struct Private {};

 public:
  GtkWebWindow(Private, std::shared_ptr<const ViewEnvironment> environment, WindowOptions options);

 private:
  friend struct WindowSignals;

  void build();
  // Connects a handler that reaches this window only while it exists.
  void connect(gpointer instance, const char* signal, GCallback callback);
  // Runs `fn` now on the main thread, or queues it there from elsewhere.
  void on_main(std::function<void(GtkWebWindow&)> fn);
  // The same for a query: from another thread it waits for the main thread.
  template <class T>
  T query(std::function<T(const GtkWebWindow&)> fn, T fallback) const;

  // signal handlers
  bool on_delete();
  void on_destroyed();
  void on_window_state(GdkEventWindowState* event);
  void on_active_changed();
  bool on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void on_view_close();
  void on_load_changed(WebKitLoadEvent event);
  bool on_script_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void on_web_process_terminated(WebKitWebProcessTerminationReason reason);

  int gdk_scale() const;
  // Whether the window system tells a window's place and whether it is
  // minimised (X11), or keeps both to itself (Wayland).
  bool window_system_tells() const;

  std::shared_ptr<const ViewEnvironment> environment_;
  WindowOptions options_;
  std::string token_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;  // our reference
  bool minimized_ = false;  // as the window system said
  // Our own minimise request, where the window system never says (Wayland);
  // it stands until the window is shown anew or gets the focus.
  bool minimize_asked_ = false;
  std::string activation_token_;  // for the next set_focus
  bool focused_ = false;
  static constexpr std::chrono::seconds crash_reload_interval{60};
  std::optional<std::chrono::steady_clock::time_point> last_crash_reload_;
};

}  // namespace kestro::shell::gtk
