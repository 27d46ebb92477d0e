/*
 * Ties one WebKit context, the environment the windows share and the GTK main loop together as a
 * Backend. GTK must be initialised before the backend is built, because its constructor already
 * creates WebKit objects. The constructor fills the environment and registers the schemes on its
 * context; create_window then hands that same environment to each window. A quit may come from
 * another thread or before the loop runs, so it is posted or remembered. With automation on, a
 * signal on the context leads to a session, which in turn asks for a view of its own.
 */
#include "shell/gtk/gtk_backend.hpp"

#include <algorithm>
#include <charconv>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <spdlog/spdlog.h>

#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/monitors.hpp"
#include "shell/gtk/network_proxy.hpp"
#include "shell/gtk/schemes.hpp"
#include "shell/gtk/tray.hpp"
#include "shell/gtk/view_environment.hpp"
#include "shell/gtk/web_window.hpp"
#include "shell/origins.hpp"

namespace kestro::shell::gtk {

namespace {

struct Version {
  unsigned major = 0, minor = 0, micro = 0;
};

// Reads up to three numbers separated by dots and stops at the first part that does not fit,
// leaving the rest at 0: "1.4.2-rc1" gives 1, 4, 2 and "2.x" gives 2, 0, 0.
Version parse_version(std::string_view text) {
  Version v;
  unsigned* parts[] = {&v.major, &v.minor, &v.micro};
  for (unsigned* part : parts) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *part);
    if (ec != std::errc()) break;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (!text.starts_with('.')) break;
    text.remove_prefix(1);
  }
  return v;
}

WebKitWebContext* new_web_context(const GtkBackendOptions& options) {
  // Both folders are needed: if either is empty, the other is ignored too and WebKit chooses for
  // itself.
  if (options.website_data_home.empty() || options.website_cache_home.empty()) return webkit_web_context_new();
  // The folder WebKit names by itself, so the pages keep the data they have
  // (a program without a name gets a fixed one).
  const char* program = g_get_prgname();
  const std::string leaf = program && *program ? program : "webkitgtk";
  const std::string data = (options.website_data_home / leaf).string();
  const std::string cache = (options.website_cache_home / leaf).string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  // The context holds its own reference to the manager, so this one can go.
  g_object_unref(manager);
  return context;
}

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(GtkBackendOptions options) : options_(std::move(options)) {
    auto environment = std::make_shared<ViewEnvironment>();
    environment->context = new_web_context(options_);
    // Set before any view exists, so that the first page load already follows it.
    apply_proxy_settings(environment->context);
    // The scheme's own origin comes first; an extra origin that repeats a listed one is skipped.
    environment->local_origins.push_back(std::string(scheme_origin));
    for (const auto& o : options_.extra_origins)
      if (std::ranges::find(environment->local_origins, o) == environment->local_origins.end())
        environment->local_origins.push_back(o);
    environment->opener = options_.opener;
    environment->automation = options_.automation;
    environment->page_settings = options_.page_settings;
    // A function rather than a stored view, because the answer changes as windows open and close.
    environment->related_view = [this] { return live_view(); };
    environment_ = std::move(environment);

    // The folder variables are read and expanded once, here; a later change to the user's folders
    // does not move the scope of a running backend.
    auto services = std::make_shared<SchemeServices>(SchemeServices{
        options_.assets, AssetScope(expand_scope_globs(options_.asset_scope, scope_folders_from_environment())),
        std::string(scheme_origin)});
    register_schemes(environment_->context, std::move(services));

    if (options_.automation) {
      webkit_web_context_set_automation_allowed(environment_->context, TRUE);
      g_signal_connect(environment_->context, "automation-started", G_CALLBACK(automation_started), this);
    }
  }

  ~GtkBackend() override {
    // The context outlives this object while its automation handler holds `this` as a bare
    // pointer. Without the disconnect, a session started later would call into freed memory.
    g_signal_handlers_disconnect_by_data(environment_->context, this);
    // The context stays referenced: WebKit keeps using it while views exist.
  }

  void attach(BackendHost* host) override { environment_->host = host; }

  void run(std::function<void()> ready) override {
    mark_main_thread();
    // Queued, not called: `ready` runs once the loop turns, so a quit() made inside it finds a
    // loop to stop. If quit() came before run(), the loop is not entered and `ready` stays in the
    // queue.
    post_to_main(std::move(ready));
    running_ = true;
    if (!quit_requested_) gtk_main();
    running_ = false;
  }

  void quit() override {
    // GTK may be touched from the main thread only, so a call from elsewhere posts itself and
    // returns before the loop has stopped.
    if (!is_main_thread()) {
      post_to_main([this] { quit(); });
      return;
    }
    // gtk_main_quit needs a running loop. At level 0 there is none yet, so the request is kept for
    // run(), which then skips gtk_main.
    if (gtk_main_level() > 0) gtk_main_quit();
    else quit_requested_ = true;
  }

  void post_main(std::function<void()> fn) override { post_to_main(std::move(fn)); }
  bool on_main_thread() const override { return is_main_thread(); }

  std::shared_ptr<Window> create_window(const WindowOptions& options) override {
    auto window = GtkWebWindow::create(environment_, options);
    // The list does not own its windows; entries whose window is gone are cleared whenever another
    // is created, so they do not pile up.
    std::erase_if(windows_, [](const std::weak_ptr<GtkWebWindow>& w) { return w.expired(); });
    windows_.push_back(window);
    return window;
  }

  std::vector<Monitor> monitors() const override { return list_monitors(); }
  std::optional<Monitor> primary_monitor() const override { return primary_monitor_of_display(); }

  // Returns the error text, or an empty string on success.
  std::string create_tray(const TrayOptions& options) override {
    // The old icon is released before the new one is made, so two never stand side by side; a
    // failed replacement therefore leaves no icon.
    tray_.reset();
    auto tray = create_tray_icon(options, options_.application_name.empty() ? "kestro" : options_.application_name,
                                 options_.runtime_folder.empty() ? std::filesystem::temp_directory_path()
                                                                 : options_.runtime_folder);
    if (!tray) return tray.error();
    tray_ = std::move(*tray);
    return {};
  }

 private:
  // A view whose web process a new view joins, so the pages of one
  // application share one process where WebKit allows it.
  WebKitWebView* live_view() const {
    // The first usable window wins. Locking alone is not enough, since a Window object can still
    // be held somewhere after alive() has turned false. With no such window, as when the first one
    // is made, the result is null and the new view has nothing to join.
    for (const auto& weak : windows_)
      if (auto w = weak.lock(); w && w->alive()) return w->view();
    return nullptr;
  }

  // Tells the client which application it drives, then connects the handler that supplies the
  // session's view; that handler needs `this` for the shared environment.
  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->options_.application_name.c_str());
    const Version v = parse_version(self->options_.application_version);
    webkit_application_info_set_version(info, v.major, v.minor, v.micro);
    webkit_automation_session_set_application_info(session, info);
    // The session keeps its own reference to the info.
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), self);
  }

  // A session starts in a browsing context of its own; the application's
  // windows are there beside it, reachable by their window handles. Its
  // window is a single pixel, so that it does not stand on the screen the
  // checks look at; it is mapped all the same, as the session expects.
  static WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitSettings* settings = webkit_settings_new();
    WebKitWebView* view = new_web_view(*self->environment_, content, settings);
    g_object_unref(settings);
    g_object_unref(content);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "automation");
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), 1, 1);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Swapped, so the handler receives the window instead of the view: closing the view destroys
    // the window around it, which would otherwise stay mapped and empty.
    g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
    gtk_widget_show_all(window);
    return view;
  }

  GtkBackendOptions options_;
  // Shared with the windows, which may hold it longer than the backend does.
  std::shared_ptr<ViewEnvironment> environment_;
  std::vector<std::weak_ptr<GtkWebWindow>> windows_;
  std::unique_ptr<Tray> tray_;
  bool running_ = false;
  // Set when quit() finds no running loop. Touched on the main thread only, as quit() moves itself
  // there, so it needs no lock.
  bool quit_requested_ = false;
};

}  // namespace

std::expected<std::unique_ptr<Backend>, std::string> make_gtk_backend(GtkBackendOptions options) {
  // Unlike gtk_init, this returns on failure instead of ending the process, so the caller can
  // report the error.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open a display"));
  // Marked here as well as in run(), so is_main_thread() already answers correctly while the
  // application sets itself up.
  mark_main_thread();
  return std::make_unique<GtkBackend>(std::move(options));
}

}  // namespace kestro::shell::gtk
