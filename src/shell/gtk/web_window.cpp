/*
 * Builds a GTK window around a WebKit view and connects it to the application's host. Setup
 * prepares the settings, injected script and message handler, creates the view with them, connects
 * the signals and only then loads the page. Operations such as showing or resizing run on the main
 * thread and are dropped once the window is gone; queries wait for that thread and fall back to a
 * default. In the other direction, signals reach the window through weak references, and its
 * handlers report closing, focus, page changes and script calls to the host.
 */
#include "shell/gtk/web_window.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <utility>

#include <spdlog/spdlog.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include "shell/gtk/bootstrap_script.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/monitors.hpp"
#include "shell/gtk/navigation_policy.hpp"
#include "shell/gtk/page_message.hpp"
#include "shell/gtk/page_origin.hpp"
#include "shell/gtk/script_reply.hpp"
#include "shell/gtk/system_opener.hpp"

namespace kestro::shell::gtk {

namespace {

using WeakWindow = std::weak_ptr<GtkWebWindow>;

// Each connection owns a separate weak reference on the heap; GLib calls this when the
// connection's closure is released.
void free_weak(gpointer data, GClosure*) { delete static_cast<WeakWindow*>(data); }

// The returned pointer keeps the window object alive for the length of the handler, even if the
// handler makes its last other owner let go.
std::shared_ptr<GtkWebWindow> lock(gpointer data) { return static_cast<WeakWindow*>(data)->lock(); }

int rounded(double v) { return static_cast<int>(std::lround(v)); }

// A timer-heavy hidden page (the background window) must keep running at
// full rate: these are the knobs WebKit uses to slow hidden pages down.
void keep_full_rate_when_hidden(WebKitSettings* settings) {
  // Features are matched by identifier at run time, so a name that the installed WebKit does not
  // list is passed over without an error.
  static constexpr const char* throttles[] = {"HiddenPageDOMTimerThrottling", "PageVisibilityBasedProcessSuppression"};
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    for (const char* id : throttles)
      if (std::strcmp(webkit_feature_get_identifier(feature), id) == 0)
        webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(features);
}

}  // namespace

// Signal trampolines: each finds its window through a weak reference, so a
// signal that arrives while the window object is going away does nothing.
struct WindowSignals {
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto self = lock(data);
    // TRUE stops GTK's default handling, which would destroy the window.
    return self && self->on_delete() ? TRUE : FALSE;
  }
  static void destroyed(GtkWidget*, gpointer data) {
    if (auto self = lock(data)) self->on_destroyed();
  }
  static gboolean window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    if (auto self = lock(data)) self->on_window_state(event);
    return FALSE;
  }
  static void active_changed(GObject*, GParamSpec*, gpointer data) {
    if (auto self = lock(data)) self->on_active_changed();
  }
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    auto self = lock(data);
    if (!self) {
      // With no window left to judge it, the navigation is dropped; returning FALSE would let
      // WebKit apply its default and load it.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return self->on_decide_policy(decision, type) ? TRUE : FALSE;
  }
  static void view_close(WebKitWebView*, gpointer data) {
    if (auto self = lock(data)) self->on_view_close();
  }
  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (auto self = lock(data)) self->on_load_changed(event);
  }
  static gboolean script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data) {
    auto self = lock(data);
    if (!self) {
      // The reply is answered even here, so the page's promise settles.
      webkit_script_message_reply_return_error_message(reply, "window closed");
      return TRUE;
    }
    return self->on_script_message(value, reply) ? TRUE : FALSE;
  }
  static void web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    if (auto self = lock(data)) self->on_web_process_terminated(reason);
  }
};

// Construction takes two steps because build() connects signals through weak_from_this(), which
// yields a usable reference only once a shared_ptr owns the object.
std::shared_ptr<GtkWebWindow> GtkWebWindow::create(std::shared_ptr<const ViewEnvironment> environment,
                                                   const WindowOptions& options) {
  auto window = std::make_shared<GtkWebWindow>(Private{}, std::move(environment), options);
  window->build();
  return window;
}

GtkWebWindow::GtkWebWindow(Private, std::shared_ptr<const ViewEnvironment> environment, WindowOptions options)
    : environment_(std::move(environment)), options_(std::move(options)), token_(new_view_token()) {}

// May run on whichever thread drops the last owner, while widgets belong to the main thread. The
// pointers are copied out because a posted teardown runs after this object is gone. The weak
// references have expired by now, so the "destroy" signal raised here does not reach on_destroyed
// and the host is not told.
GtkWebWindow::~GtkWebWindow() {
  GtkWidget* window = window_;
  WebKitUserContentManager* content = content_;
  auto teardown = [window, content] {
    if (window) {
      gtk_widget_destroy(window);
      g_object_unref(window);
    }
    if (content) g_object_unref(content);
  };
  if (is_main_thread()) teardown();
  else post_to_main(teardown);
}

// Connects a trampoline with a weak reference to this window as its data, so a connection does not
// keep the window object alive.
void GtkWebWindow::connect(gpointer instance, const char* signal, GCallback callback) {
  g_signal_connect_data(instance, signal, callback, new WeakWindow(weak_from_this()), free_weak, GConnectFlags(0));
}

// Runs once, on the main thread. The order matters: the content manager is ready before the view
// that uses it, and the signals are connected before the load, so that the first navigation
// already passes through the policy handler.
void GtkWebWindow::build() {
  const ViewEnvironment& env = *environment_;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // GTK owns a toplevel itself; this extra reference keeps the pointer valid until on_destroyed or
  // the destructor releases it.
  g_object_ref(window_);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, options_.title.c_str());
  // Sizes are logical, and one that rounds to zero or below becomes 1.
  gtk_window_set_default_size(w, std::max(1, rounded(options_.size.width)), std::max(1, rounded(options_.size.height)));
  gtk_window_set_resizable(w, options_.resizable);
  gtk_window_set_decorated(w, options_.decorations);
  gtk_window_set_deletable(w, options_.closable);
  gtk_window_set_keep_above(w, options_.always_on_top);
  gtk_window_set_skip_taskbar_hint(w, options_.skip_taskbar);
  gtk_window_set_skip_pager_hint(w, options_.skip_taskbar);
  gtk_window_set_focus_on_map(w, options_.focus);
  if (options_.visible_on_all_workspaces) gtk_window_stick(w);
  if (options_.transparent) {
    // The visual must be chosen before the window is realised. Without an RGBA visual the window
    // keeps the default one.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);
  }
  if (options_.position) {
    // GTK places windows in logical pixels, so the physical position is divided by the scale. At
    // scale 2, x = 301 gives 150 and x = -301 gives -151: floor rounds the same way on both sides
    // of zero.
    const double scale = gdk_scale();
    gtk_window_move(w, static_cast<int>(std::floor(options_.position->x / scale)),
                    static_cast<int>(std::floor(options_.position->y / scale)));
  }

  WebKitSettings* settings = webkit_settings_new();
  if (!options_.background_throttling) keep_full_rate_when_hidden(settings);

  content_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, script_handler_name, nullptr);
  std::vector<std::string> patterns;
  for (const auto& origin : env.local_origins) patterns.push_back(origin + "/*");
  std::vector<const char*> allow;
  // These pointers borrow from `patterns`, which must not change or go away before the script is
  // created.
  for (const auto& p : patterns) allow.push_back(p.c_str());
  allow.push_back(nullptr);
  const std::string source = bootstrap_source({options_.label, token_, env.local_origins, script_handler_name, env.page_settings});
  // Injected at document start, the script is in place before the page's own scripts run, in
  // subframes as well as in the main frame.
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);

  view_ = new_web_view(env, content_, settings);
  // The view holds its own reference to the settings, so ours can go.
  g_object_unref(settings);
  if (options_.transparent) {
    // The view paints its own background, so a clear window alone would still show an opaque page.
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  connect(window_, "delete-event", G_CALLBACK(WindowSignals::delete_event));
  connect(window_, "destroy", G_CALLBACK(WindowSignals::destroyed));
  connect(window_, "window-state-event", G_CALLBACK(WindowSignals::window_state));
  connect(window_, "notify::is-active", G_CALLBACK(WindowSignals::active_changed));
  connect(view_, "decide-policy", G_CALLBACK(WindowSignals::decide_policy));
  connect(view_, "close", G_CALLBACK(WindowSignals::view_close));
  connect(view_, "load-changed", G_CALLBACK(WindowSignals::load_changed));
  connect(view_, "web-process-terminated", G_CALLBACK(WindowSignals::web_process_terminated));
  // The part after "::" is the signal's detail: only messages posted to the handler of that name
  // arrive.
  const std::string message_signal = std::string("script-message-with-reply-received::") + script_handler_name;
  connect(content_, message_signal.c_str(), G_CALLBACK(WindowSignals::script_message));

  // The load starts even for a window that stays hidden, so a background page runs without being
  // shown. `local_origins` must not be empty, as its first entry is the base for relative
  // addresses.
  webkit_web_view_load_uri(view_, page_address(options_.url, env.local_origins.front()).c_str());
  if (options_.visible) {
    gtk_widget_show(window_);
    if (options_.focus) gtk_window_present(w);
  }
}

// On the main thread `fn` runs before this returns; from another thread it is queued and the
// caller goes on at once. A window that has been closed or released by then makes it a silent
// no-op.
void GtkWebWindow::on_main(std::function<void(GtkWebWindow&)> fn) {
  if (is_main_thread()) {
    if (alive()) fn(*this);
    return;
  }
  post_to_main([weak = weak_from_this(), fn = std::move(fn)] {
    if (auto self = weak.lock(); self && self->alive()) fn(*self);
  });
}

template <class T>
T GtkWebWindow::query(std::function<T(const GtkWebWindow&)> fn, T fallback) const {
  // From another thread this blocks until the main loop has run the task, which is why the task
  // may capture local variables by reference. The main thread must not be waiting for the caller
  // meanwhile, or neither would go on. The caller must also keep the window object alive during
  // the wait.
  if (is_main_thread()) return alive() ? fn(*this) : fallback;
  std::promise<T> result;
  auto answer = result.get_future();
  post_to_main([&] { result.set_value(alive() ? fn(*this) : fallback); });
  return answer.get();
}

// Whole device pixels per logical pixel, at least 1, and 1 when there is no window; callers can
// divide by it.
int GtkWebWindow::gdk_scale() const {
  if (window_) return std::max(1, gtk_widget_get_scale_factor(window_));
  return 1;
}

// Whether the window system reports positions and minimised state: false only for a live window on
// a Wayland display.
bool GtkWebWindow::window_system_tells() const { return !(window_ && is_wayland(gtk_widget_get_display(window_))); }

// ---- operations ----

void GtkWebWindow::show() {
  on_main([](GtkWebWindow& self) { gtk_widget_show(self.window_); });
}

void GtkWebWindow::hide() {
  on_main([](GtkWebWindow& self) {
    // Hidden, the window is no longer minimised: its next showing is a fresh one.
    self.minimize_asked_ = false;
    gtk_widget_hide(self.window_);
  });
}

void GtkWebWindow::set_focus() {
  on_main([](GtkWebWindow& self) {
    // Presenting a hidden window would show it; focus only applies to one on screen.
    if (!gtk_widget_get_visible(self.window_)) return;
    GtkWindow* w = GTK_WINDOW(self.window_);
    if (!self.activation_token_.empty()) {
      // A token stands for one activation, so it is taken out here and a later focus request goes
      // without it.
      const std::string token = std::exchange(self.activation_token_, {});
      // As GApplication hands over a launcher's token: the window (X11's
      // startup id and user time) and, under Wayland, the display, whose
      // next activation request carries it.
      gtk_window_set_startup_id(w, token.c_str());
#ifdef GDK_WINDOWING_WAYLAND
      if (GdkDisplay* display = gtk_widget_get_display(self.window_); is_wayland(display))
        gdk_wayland_display_set_startup_notification_id(display, token.c_str());
#endif
    }
    // Outside an event handler the event time is GDK_CURRENT_TIME, which is 0.
    gtk_window_present_with_time(w, gtk_get_current_event_time());
    // Presenting activates the window; this moves the keyboard focus within it to the page.
    gtk_widget_grab_focus(GTK_WIDGET(self.view_));
  });
}

void GtkWebWindow::set_activation_token(const std::string& token) {
  // Only stored here: it takes effect at the next set_focus() on a visible window, so it has to be
  // set before that call.
  on_main([token](GtkWebWindow& self) { self.activation_token_ = token; });
}

void GtkWebWindow::minimize() {
  on_main([](GtkWebWindow& self) {
    // Where no minimised state will be reported, the request itself is remembered, and
    // is_minimized() and unminimize() rely on it. A hidden window is left out, since it has no
    // place on screen to be minimised from.
    if (!self.window_system_tells() && gtk_widget_get_visible(self.window_)) self.minimize_asked_ = true;
    gtk_window_iconify(GTK_WINDOW(self.window_));
  });
}

void GtkWebWindow::unminimize() {
  on_main([](GtkWebWindow& self) {
    if (self.minimize_asked_) {
      // The compositor alone can bring a minimised window back and never
      // tells a client that it is minimised: a window shown anew is not.
      self.minimize_asked_ = false;
      gtk_widget_hide(self.window_);
      gtk_widget_show(self.window_);
      return;
    }
    gtk_window_deiconify(GTK_WINDOW(self.window_));
  });
}

void GtkWebWindow::maximize() {
  on_main([](GtkWebWindow& self) { gtk_window_maximize(GTK_WINDOW(self.window_)); });
}

void GtkWebWindow::unmaximize() {
  on_main([](GtkWebWindow& self) { gtk_window_unmaximize(GTK_WINDOW(self.window_)); });
}

void GtkWebWindow::set_size(LogicalSize size) {
  on_main([size](GtkWebWindow& self) {
    // Clamped as in build(): a request for 0 by 400.5 becomes 1 by 401.
    const int width = std::max(1, rounded(size.width)), height = std::max(1, rounded(size.height));
    // A window the user may not resize keeps its content's requested size,
    // so the request has to move with it.
    if (!self.options_.resizable) gtk_widget_set_size_request(GTK_WIDGET(self.view_), width, height);
    gtk_window_resize(GTK_WINDOW(self.window_), width, height);
  });
}

void GtkWebWindow::set_position(PhysicalPosition position) {
  on_main([position](GtkWebWindow& self) {
    // The same physical-to-logical conversion as in build(), with the scale read anew because the
    // window may have moved to another monitor.
    const double scale = self.gdk_scale();
    gtk_window_move(GTK_WINDOW(self.window_), static_cast<int>(std::floor(position.x / scale)),
                    static_cast<int>(std::floor(position.y / scale)));
  });
}

void GtkWebWindow::set_always_on_top(bool on) {
  on_main([on](GtkWebWindow& self) { gtk_window_set_keep_above(GTK_WINDOW(self.window_), on); });
}

void GtkWebWindow::start_dragging() {
  on_main([](GtkWebWindow& self) {
    GdkDisplay* display = gtk_widget_get_display(self.window_);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Hands the move over to the window manager, as if button 1 had been pressed at the pointer's
    // present place; the drag then follows the pointer without further calls from us.
    gtk_window_begin_move_drag(GTK_WINDOW(self.window_), 1, x, y, gtk_get_current_event_time());
  });
}

void GtkWebWindow::close() {
  // Goes through "delete-event", like the window manager's close button.
  on_main([](GtkWebWindow& self) { gtk_window_close(GTK_WINDOW(self.window_)); });
}

void GtkWebWindow::destroy() {
  // Skips "delete-event", so the host is not asked and cannot keep the window; on_destroyed still
  // runs and tells it.
  on_main([](GtkWebWindow& self) { gtk_widget_destroy(self.window_); });
}

// ---- queries ----

bool GtkWebWindow::is_visible() const {
  return query<bool>([](const GtkWebWindow& self) { return gtk_widget_get_visible(self.window_) != FALSE; }, false);
}

bool GtkWebWindow::is_maximized() const {
  return query<bool>([](const GtkWebWindow& self) { return gtk_window_is_maximized(GTK_WINDOW(self.window_)) != FALSE; },
                     false);
}

bool GtkWebWindow::is_minimized() const {
  // Joins two sources: the state the window system reported, and our own unanswered request where
  // it reports none.
  return query<bool>([](const GtkWebWindow& self) { return self.minimized_ || self.minimize_asked_; }, false);
}

bool GtkWebWindow::is_focused() const {
  return query<bool>([](const GtkWebWindow& self) { return gtk_window_is_active(GTK_WINDOW(self.window_)) != FALSE; },
                     false);
}

PhysicalSize GtkWebWindow::inner_size() const {
  return query<PhysicalSize>(
      [](const GtkWebWindow& self) {
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(self.window_), &width, &height);
        // GTK's size is logical and leaves out the window manager's frame: 800 by 600 at scale 2
        // is returned as 1600 by 1200.
        const int scale = self.gdk_scale();
        return PhysicalSize{static_cast<std::uint32_t>(std::max(0, width) * scale),
                            static_cast<std::uint32_t>(std::max(0, height) * scale)};
      },
      PhysicalSize{});
}

PhysicalSize GtkWebWindow::outer_size() const {
  return query<PhysicalSize>(
      [](const GtkWebWindow& self) {
        GdkWindow* gdk_window = gtk_widget_get_window(self.window_);
        // There are no frame extents before the window is on screen, so the content size stands
        // in. The nested query answers directly, as this already runs on the main thread.
        if (!gdk_window || !gtk_widget_get_mapped(self.window_)) return self.inner_size();
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk_window, &frame);
        const int scale = self.gdk_scale();
        return PhysicalSize{static_cast<std::uint32_t>(std::max(0, frame.width) * scale),
                            static_cast<std::uint32_t>(std::max(0, frame.height) * scale)};
      },
      PhysicalSize{});
}

std::optional<PhysicalPosition> GtkWebWindow::outer_position() const {
  return query<std::optional<PhysicalPosition>>(
      [](const GtkWebWindow& self) -> std::optional<PhysicalPosition> {
        // Under Wayland GTK answers (0, 0) for every window.
        if (!self.window_system_tells()) return std::nullopt;
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(self.window_), &x, &y);
        // Scaled back to physical pixels, the reverse of set_position(). A position that is no
        // multiple of the scale does not survive the round trip: 301 at scale 2 is placed at 150
        // and read back as 300.
        const int scale = self.gdk_scale();
        return PhysicalPosition{x * scale, y * scale};
      },
      std::nullopt);
}

double GtkWebWindow::scale_factor() const {
  return query<double>([](const GtkWebWindow& self) { return static_cast<double>(self.gdk_scale()); }, 1.0);
}

std::optional<Monitor> GtkWebWindow::current_monitor() const {
  return query<std::optional<Monitor>>(
      [](const GtkWebWindow& self) -> std::optional<Monitor> {
        GdkDisplay* display = gtk_widget_get_display(self.window_);
        GdkMonitor* monitor = nullptr;
        if (GdkWindow* gdk_window = gtk_widget_get_window(self.window_))
          monitor = gdk_display_get_monitor_at_window(display, gdk_window);
        if (!monitor) {
          // Not realised yet: the monitor under the window's requested place.
          int x = 0, y = 0, width = 0, height = 0;
          gtk_window_get_position(GTK_WINDOW(self.window_), &x, &y);
          gtk_window_get_size(GTK_WINDOW(self.window_), &width, &height);
          // The window's centre decides: at (100, 100) with a size of 800 by 600, the point asked
          // for is (500, 400).
          monitor = gdk_display_get_monitor_at_point(display, x + width / 2, y + height / 2);
        }
        if (!monitor) return primary_monitor_of_display();
        return describe_monitor(monitor, monitor_index(monitor));
      },
      std::nullopt);
}

// ---- pages ----

void GtkWebWindow::deliver_event(const EventDelivery& delivery) {
  // The script text is built on the calling thread, before the hop, so the queued task no longer
  // needs `delivery`. The page's result is ignored, as no callback is given.
  on_main([script = delivery_script(delivery, environment_->local_origins)](GtkWebWindow& self) {
    webkit_web_view_evaluate_javascript(self.view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

void GtkWebWindow::evaluate(const std::string& script,
                            std::function<void(std::expected<std::string, std::string>)> done) {
  using Done = std::function<void(std::expected<std::string, std::string>)>;
  // Unlike the operations above, this does not move to the main thread, so it must be called
  // there. `done` runs once: at once with an error for a closed window, otherwise later, when
  // WebKit finishes the script.
  if (!alive()) {
    done(std::unexpected(std::string("window closed")));
    return;
  }
  auto finished = [](GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back the heap copy passed as user data below, so it is freed on the failure path and
    // on the success path alike.
    std::unique_ptr<Done> callback(static_cast<Done*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
      std::string text = error ? error->message : "script failed";
      if (error) g_error_free(error);
      (*callback)(std::unexpected(text));
      return;
    }
    // JSON has no form for undefined, so a script without a result yields "null", just like one
    // that returns null.
    char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    std::string out = json ? json : "null";
    g_free(json);
    g_object_unref(value);
    (*callback)(out);
  };
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, finished,
                                      new Done(std::move(done)));
}

// ---- signal handlers ----

bool GtkWebWindow::on_delete() {
  // true: the application keeps the window; false lets GTK destroy it.
  return environment_->host && environment_->host->on_close_requested(options_.label);
}

// The pointers are cleared before the host is told, so code it runs in response does not find a
// widget in destruction, and the destructor later has no window left to destroy. The content
// manager stays until then.
void GtkWebWindow::on_destroyed() {
  GtkWidget* window = window_;
  window_ = nullptr;
  view_ = nullptr;
  if (window) g_object_unref(window);  // GTK keeps it alive until the emission ends
  if (environment_->host) environment_->host->on_window_destroyed(options_.label);
}

void GtkWebWindow::on_window_state(GdkEventWindowState* event) {
  minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

void GtkWebWindow::on_active_changed() {
  const bool active = gtk_window_is_active(GTK_WINDOW(window_)) != FALSE;
  // Focused, the window is on screen: the user brought it back some way of the desktop's own.
  if (active) minimize_asked_ = false;
  // The signal can arrive without a real change; the host hears only of transitions between
  // focused and not focused.
  if (active == focused_) return;
  focused_ = active;
  if (environment_->host) environment_->host->on_window_focused(options_.label, active);
}

// Returning true tells WebKit that the decision has been made here, so each verdict must either
// use or ignore it before the method ends.
bool GtkWebWindow::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return false;  // responses: WebKit's own handling
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string address = uri ? uri : "";
  NavigationRequest request{address, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
                            webkit_navigation_action_is_user_gesture(action) != FALSE};
  switch (decide_navigation(request, environment_->local_origins)) {
    case NavigationVerdict::allow:
      webkit_policy_decision_use(decision);
      break;
    case NavigationVerdict::open_externally:
      // Ignoring the navigation keeps the current page in place while the address goes to the
      // outside program. If that program cannot be started, the failure is only logged.
      webkit_policy_decision_ignore(decision);
      if (auto opened = open_with_system(environment_->opener, address); !opened)
        spdlog::warn("[窗口] 无法打开外部链接 {}: {}", address, opened.error());
      break;
    case NavigationVerdict::refuse:
      webkit_policy_decision_ignore(decision);
      break;
  }
  return true;
}

void GtkWebWindow::on_view_close() {
  // window.close() from the page, or an automation client closing the
  // window: the same close request as the window manager's button.
  gtk_window_close(GTK_WINDOW(window_));
}

void GtkWebWindow::on_load_changed(WebKitLoadEvent event) {
  // The commit reaches us before the new document runs a script, so its
  // listeners are made after the old document's are gone. The page numbers
  // its callbacks anew in every document: an old listener left in place
  // would call the new document's handler of the same number.
  if (event == WEBKIT_LOAD_COMMITTED && environment_->host) environment_->host->on_page_replaced(options_.label);
}

// Checks and parses the message, then passes it to the host as a call with its own responder. Each
// path returns true, meaning that the reply is dealt with here or will be answered later through
// the responder.
bool GtkWebWindow::on_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "malformed call");
    return true;
  }
  char* text = jsc_value_to_string(value);
  auto message = parse_page_message(text ? text : "", token_);
  g_free(text);
  if (!message) {
    webkit_script_message_reply_return_error_message(reply, message.error().c_str());
    return true;
  }
  // The calling frame carried this view's token, which only frames of our
  // own origins ever see; the origin the call runs under is what the view
  // shows in its main frame now, so a view that left our pages gets
  // nothing through a late call.
  const char* uri = webkit_web_view_get_uri(view_);
  InvokeCall call;
  call.command = std::move(message->command);
  call.args = std::move(message->args);
  call.label = options_.label;
  call.origin = origin_of(uri ? uri : "");
  // The sender takes its own references to the reply and the script context, so the host may
  // answer long after this handler has returned.
  call.responder = Responder(script_reply_sender(reply, jsc_value_get_context(value)));
  if (environment_->host) environment_->host->on_invoke(std::move(call));
  else call.responder.reject("no application");
  return true;
}

void GtkWebWindow::on_web_process_terminated(WebKitWebProcessTerminationReason reason) {
  // A page whose process died for reasons outside us comes back once; a
  // page that keeps taking its process down stays down instead of looping.
  const auto now = std::chrono::steady_clock::now();
  // The first crash has no earlier reload to compare with and is reloaded; another within
  // crash_reload_interval is not. A process that we ended through the API is left down.
  const bool reload = reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API &&
                      (!last_crash_reload_ || now - *last_crash_reload_ > crash_reload_interval);
  spdlog::error("[窗口] {} 的网页进程已结束 ({}){}", options_.label,
                reason == WEBKIT_WEB_PROCESS_CRASHED                ? "crashed"
                : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                      : "terminated",
                reload ? "，重新加载页面" : "");
  if (!reload) return;
  // Only actual reloads move this time, so crashes that were left alone do not prolong the waiting
  // period.
  last_crash_reload_ = now;
  webkit_web_view_reload(view_);
}

}  // namespace kestro::shell::gtk
