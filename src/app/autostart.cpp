#include "app/autostart.hpp"

#include <spdlog/spdlog.h>

#include "app/windows.hpp"
#include "core/store_access.hpp"
#include "platform/autostart.hpp"

namespace kestro::app {
namespace {

platform::Autostart& system_autostart(shell::App& app) { return *app.state<platform::Autostart>(); }

}  // namespace

void setup_autostart(shell::App& app) {
  auto stored = core::store_get(app, "auto_start", true);
  // A store that cannot be read says nothing about the user's choice: the
  // system's entry stays as it is.
  if (!stored) {
    spdlog::warn("auto_start cannot be read, start with the system left as it is: {}", stored.error());
    return;
  }
  // A value that is not a boolean (a page may write anything) counts as the default.
  bool enabled = stored->is_boolean() ? stored->get<bool>() : true;
  spdlog::info("auto_start: {}", enabled);
  auto& autostart = system_autostart(app);
  if (enabled) {
    if (auto r = autostart.enable(); r) spdlog::info("Auto start enabled");
    else spdlog::error("Failed auto start enable: {}", r.error());
  } else {
    if (auto r = autostart.disable(); r) spdlog::info("Auto start disabled");
    else spdlog::error("Failed auto start disable: {}", r.error());
  }
}

asio::awaitable<std::expected<bool, std::string>> switch_auto_start(shell::App& app, core::SharedAppState& state) {
  auto guard = co_await state.lock();
  auto& autostart = system_autostart(app);
  auto current = autostart.is_enabled();
  if (!current) co_return std::unexpected("检查自动启动状态失败: " + current.error());

  const bool now_on = !*current;
  if (*current) {
    if (auto r = autostart.disable(); !r) co_return std::unexpected("禁用自动启动失败: " + r.error());
    spdlog::info("[自动启动] 已禁用");
  } else {
    if (auto r = autostart.enable(); !r) co_return std::unexpected("启用自动启动失败: " + r.error());
    spdlog::info("[自动启动] 已启用");
  }

  if (auto saved = core::store_set(app, "auto_start", now_on); !saved) {
    // Keep the system and the stored choice in agreement: undo the change.
    auto undo = now_on ? autostart.disable() : autostart.enable();
    if (!undo) spdlog::warn("[自动启动] 恢复系统设置失败: {}", undo.error());
    co_return std::unexpected("保存自动启动设置失败: " + saved.error());
  }

  // `auto_start_menu_item` stays empty: our tray menu has no start-with-the-
  // system item to relabel.
  app.emit_to(main_label, "sync_setting", nullptr);
  co_return now_on;
}

}  // namespace kestro::app
