/*
 * Puts an icon in the system tray and turns clicks on it and on its menu into showing a window or
 * quitting. The menu's show item and a click on the icon both end in show_main_window, which
 * prefers an open home window, then an open login window, and consults the stored sign-in state
 * only when neither exists. Quitting first tries to free two ports of their listeners, then exits.
 */
#include "app/tray.hpp"

#include <spdlog/spdlog.h>

#include "app/exit_handling.hpp"
#include "app/windows.hpp"
#include "core/port_utils.hpp"
#include "core/store_access.hpp"
#include "core/system_tools.hpp"

namespace kestro::app {
namespace {

// Managed state marking that this application has its tray icon.
struct TrayBuilt {};

// Both must hold for the home window to open: a status of 4 with an empty userId still leads to
// the login window.
bool ready_and_signed_in(shell::App& app) {
  auto status = core::store_get(app, "service_status", 0);
  auto user = core::store_get(app, "userId", "");
  // Only the unsigned integer 4 counts: 4.0 or "4" do not.
  bool ready = status && status->is_number_integer() && status->get<std::int64_t>() == 4;
  bool signed_in = user && user->is_string() && !user->get<std::string>().empty();
  return ready && signed_in;
}

}  // namespace

std::expected<void, std::string> build_tray_icon(shell::App& app) {
  if (app.state<TrayBuilt>()) return {};
  shell::TrayOptions options;
  options.tooltip = "Kestro";
  options.items = {{"show", "打开主窗口"}, {"quit", "退出"}};
  const auto& icon = app.default_icon();
  if (icon.rgba.empty() || icon.width <= 0 || icon.height <= 0)
    return std::unexpected(std::string("the application has no default window icon for the tray"));
  options.icon_rgba = icon.rgba;
  options.icon_width = icon.width;
  options.icon_height = icon.height;
  options.on_menu = [&app](const std::string& id) { on_tray_menu_event(app, id); };
  options.on_activate = [&app] { on_tray_icon_click(app); };
  options.activation_item = "show";  // what a click on the icon does too
  // The pages hear why: a missing tray host does not fail here (the icon
  // simply waits for one), only a tray that cannot be built at all.
  if (std::string error = app.backend().create_tray(options); !error.empty()) return std::unexpected(error);
  // Marked only after success, so a later call can try again when this one failed.
  app.manage(std::make_shared<TrayBuilt>());
  return {};
}

void on_tray_menu_event(shell::App& app, const std::string& item_id) {
  if (item_id == "show") {
    show_main_window(app);
  } else if (item_id == "quit") {
    spdlog::info("退出 node 进程");
    auto& tools = core::system_tools(app);
    for (std::uint16_t port : {agent_service_port, callback_server_port}) {
      // A failure is only logged: the other port still gets its turn and the exit still follows.
      if (auto r = core::kill_port_listeners(tools, port, core::Spare::own_process); !r)
        spdlog::warn("[端口检查] 检查端口 {} 进程失败: {}", port, r.error());
      else if (!r->left.empty())
        spdlog::warn("[端口检查] {}", core::left_running_text(port, *r));
      else
        spdlog::info("[端口检查] 已检查端口 {}，如有占用进程已退出", port);
    }
    app.exit(0);
  }
}

void on_tray_icon_click(shell::App& app) { show_main_window(app); }

void show_main_window(shell::App& app, const std::string& activation_token) {
  auto bring_up = [&](shell::Window& w) {
    w.show();
    w.unminimize();
    // The token has to be in place before the focus request that it backs.
    if (!activation_token.empty()) w.set_activation_token(activation_token);
    w.set_focus();
  };
  if (auto home = app.get_window(home_label)) {
    // An open home window wins, so a login window left beside it is removed before home comes up.
    if (auto login = app.get_window(login_label)) {
      login->hide();
      login->destroy();
    }
    bring_up(*home);
    return;
  }
  if (auto login = app.get_window(login_label)) {
    bring_up(*login);
    return;
  }
  if (ready_and_signed_in(app)) open_home_panel(app);
  else open_login_panel(app);
}

}  // namespace kestro::app
