#include "app/run.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/dispatcher.hpp"
#include "app/exit_handling.hpp"
#include "app/exit_signals.hpp"
#include "app/setup.hpp"
#include "app/tray.hpp"
#include "platform/autostart.hpp"
#include "platform/child_reaper.hpp"
#include "build_settings.hpp"
#include "core/app_state.hpp"
#include "core/maker_addresses.hpp"
#include "core/office_state.hpp"
#include "context/app_context.hpp"
#include "context/access_check.hpp"
#include "context/asset_serving.hpp"
#include "context/big_stack.hpp"
#include "context/embedded_assets.hpp"
#include "shell/facilities/facilities.hpp"
#include "shell/facilities/updater_config.hpp"
#include "releases/installed_releases.hpp"
#include "releases/running_version.hpp"
#include "platform/runtime_folder.hpp"
#include "platform/user_dirs.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/test_page_source.hpp"
#include "shell/headless/headless_backend.hpp"
#include "shell/single_instance.hpp"
#include "util/descriptors.hpp"
#include "updates/update_file.hpp"
#include "updates/version_order.hpp"
#include "util/log.hpp"

namespace kestro::app {
namespace {

// Replaces this process with a fresh start of the same executable. The new
// start must receive none of our descriptors: a listener it inherited would
// keep its own port taken, and its clean-up of the port would then end the
// processes that hold it. Ours are close-on-exec from the start; what a
// library left without it (the web view keeps a few files open for reading)
// is named in the log and closed by the exec all the same.
void restart_in_place(int argc, char** argv) {
  if (auto kept = util::inheritable_descriptors(); kept) {
    for (const auto& d : *kept) spdlog::info("[重启] 描述符 {} ({}) 无 close-on-exec，重启时关闭", d.fd, d.target);
  }
  util::close_on_exec_from(3);
  spdlog::default_logger()->flush();
  std::vector<char*> args(argv, argv + argc);
  args.push_back(nullptr);
  clear_signal_mask();
  ::execv("/proc/self/exe", args.data());
  spdlog::error("重启失败: {}", std::strerror(errno));
}

// A second start runs no second copy: the running one brings its window up,
// with the token the launcher gave that start. The second start's arguments
// and folder play no part.
void handle_second_instance(shell::App& app, const shell::SecondStart& start) {
  show_main_window(app, start.activation_token);
}

shell::SecondStart this_start(int argc, char** argv) {
  shell::SecondStart start{std::vector<std::string>(argv, argv + argc), {}, {}};
  std::error_code ec;
  start.cwd = std::filesystem::current_path(ec).string();
  // Wayland's activation token, else the X11 startup notification's id.
  start.activation_token = platform::env("XDG_ACTIVATION_TOKEN").value_or("");
  if (start.activation_token.empty()) start.activation_token = platform::env("DESKTOP_STARTUP_ID").value_or("");
  return start;
}

// GTK when there is a display to show windows on (KESTRO_HEADLESS=1 keeps
// the headless one); the pages come from the embedded assets, or from a
// folder when the end-to-end tests name one in KESTRO_TEST_PAGES.
bool windows_wanted() {
  const bool display = !platform::env("DISPLAY").value_or("").empty() ||
                       !platform::env("WAYLAND_DISPLAY").value_or("").empty();
  return display && platform::env("KESTRO_HEADLESS") != "1";
}

// A display that is named but cannot be opened ends the start: a copy
// without windows would hold the single instance, and every later start
// would hand over to it and show nothing.
std::expected<std::unique_ptr<shell::Backend>, std::string> make_backend(const shell::Paths& paths,
                                                                         const context::AppContext& ctx) {
  if (!windows_wanted()) return std::make_unique<shell::headless::HeadlessBackend>();
  shell::gtk::GtkBackendOptions options;
  if (auto folder = platform::env("KESTRO_TEST_PAGES"); folder && !folder->empty()) {
    options.assets = shell::gtk::test_page_source(*folder);
  } else {
    options.assets = [](const std::string& path) -> shell::AssetResponse {
      auto served = context::serve_asset(path);
      if (!served) return {404, "text/plain", served.error()};
      return {200, std::move(served->content_type), std::move(served->body)};
    };
  }
  options.asset_scope = ctx.config.asset_protocol_scope;
  options.automation = platform::env("KESTRO_AUTOMATION") == "1";
  options.page_settings = core::page_settings_json();
  options.application_name = std::string(build::product_name);
  options.application_version = std::string(build::version);
  options.runtime_folder = paths.runtime;
  options.website_data_home = platform::xdg_data_home();
  options.website_cache_home = platform::xdg_cache_home();
  auto gtk = shell::gtk::make_gtk_backend(std::move(options));
  if (!gtk) return std::unexpected(gtk.error());
  return std::move(*gtk);
}

// A start that cannot go on says why on standard error and, where windows
// can be shown, in a message window: started from a menu, it has no one
// reading its standard error. Headless or without a display, the line is all.
int cannot_start(const std::string& text, int code = 1) {
  std::fprintf(stderr, "%s\n", text.c_str());
  if (windows_wanted()) {
    // The window waits for the user; a signal to end meanwhile ends the start.
    clear_signal_mask();
    const std::string product(build::product_name);
    shell::gtk::show_start_failure(product, product + " 无法启动", text);
  }
  return code;
}

}  // namespace

releases::StartRules release_start_rules() {
  return {.version_file_counts = shell::facilities::is_loopback_address(core::maker_download_base()),
          .newer = [](std::string_view release, std::string_view running) {
            auto newer = updates::newer_release(release, running);
            return newer && newer->has_value();
          }};
}

int run(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Already done by the entry point before any library started a thread;
  // again here for callers of run() that come without it, and before the
  // reaper's thread starts, which would otherwise take an exit signal itself.
  block_exit_signals();
  // Before this image starts a child of its own: whatever child we have now
  // is one the image before a restart left.
  const std::size_t inherited = platform::reap_inherited_children();

  // Before anything else of start-up has an effect (the log file, the store,
  // windows): a second start only hands over and ends.
  // Undecided (the holder never answered, no runtime folder is usable)
  // ends this start as well: a second full copy would take the first one's
  // ports and kill its listeners. Why a runtime folder was passed over goes
  // to the log once there is one; a start that hands over writes none.
  auto runtime = platform::choose_runtime_folder(std::filesystem::path(build::identifier) / shell::instance_socket_name);
  if (!runtime) return cannot_start("[单实例] " + runtime.error());
  auto instance = shell::claim_single_instance(runtime->path / build::identifier, this_start(argc, argv));
  if (!instance) return cannot_start("[单实例] " + instance.error());
  if (instance->handed_over()) return 0;

  auto paths = shell::Paths::from_environment(std::string(build::identifier), runtime->path);
  if (!paths) return cannot_start(paths.error());
  if (auto logging = util::init_logging({.folder = paths->app_log}); !logging)
    spdlog::warn("{}", logging.error());
  spdlog::info("{} {} 启动", build::product_name, releases::running_version());
  for (const auto& reason : runtime->passed_over) spdlog::warn("[单实例] 运行时目录不可用: {}", reason);
  if (!runtime->passed_over.empty()) spdlog::info("[单实例] 使用运行时目录 {}", runtime->path.string());
  if (inherited > 0) spdlog::info("[重启] 接管上一实例留下的 {} 个子进程", inherited);
  const releases::ReleaseStart release_start = releases::settle_releases(*paths);

  // The context is large (the permission table alone is hundreds of records):
  // it is built on a thread of its own with a big stack while we wait.
  auto built = context::run_on_big_stack([] { return context::generate_app_context(context::embedded_assets()); });
  if (!built) return cannot_start(built.error());
  if (!*built) return cannot_start("generated application context failed during creation: " + built->error(), 101);
  context::AppContext ctx = std::move(**built);

  auto state = std::make_shared<core::SharedAppState>();
  auto office = std::make_shared<core::OfficeStateHolder>();

  auto backend = make_backend(*paths, ctx);
  if (!backend) return cannot_start("building the application failed: " + backend.error());
  shell::App app(std::move(*backend), *paths);
  app.set_default_icon({std::string(ctx.default_icon.rgba.begin(), ctx.default_icon.rgba.end()),
                        static_cast<int>(ctx.default_icon.width), static_cast<int>(ctx.default_icon.height)});
  app.set_access_check(context::make_access_check(std::make_shared<const context::PermissionTable>(ctx.permissions)));
  shell::facilities::register_facilities(app);
  for (const auto& window : ctx.config.windows) app.add_configured_window(window);
  instance->guard->set_handler([&app](shell::SecondStart start) {
    spdlog::info("[单实例] 应用已在运行，收到第二次启动 (目录 {})", start.cwd);
    app.post_main([&app, start = std::move(start)] { handle_second_instance(app, start); });
  });
  // Released with the rest of the shell at exit, before the handler's app goes.
  app.on_before_exit([&instance] { instance->guard.reset(); });
  app.manage(state);
  app.manage(office);
  app.manage<platform::Autostart>(std::make_shared<platform::XdgAutostart>(platform::XdgAutostart::for_application(
      std::string(build::identifier), std::string(build::product_name), {"--autostart"}, releases::release_root(*paths))));
  app.on_window_close(handle_window_event);
  app.on_run_event(handle_run_event);
  app.on_setup([office, &release_start](shell::App& a) {
    setup_app(a, office);
    releases::confirm_release_start(a, release_start, [](shell::App& confirmed) {
      updates::remove_update_files(confirmed.paths().temp);
    });
  });
  app.set_command_handler([&app](shell::InvokeCall& call) { return dispatch_command(app, call); });
  watch_exit_signals(app);
  int code = app.run();
  stop_watching_exit_signals();
  spdlog::info("{} 已退出 ({})", build::product_name, code);
  if (app.restart_requested()) restart_in_place(argc, argv);
  return code;
}

}  // namespace kestro::app
