#include "app/exit_handling.hpp"

#include <spdlog/spdlog.h>

#include "app/windows.hpp"
#include "core/app_state.hpp"
#include "core/port_utils.hpp"
#include "core/store_access.hpp"
#include "core/system_tools.hpp"

namespace kestro::app {
namespace {

// The value as a debug rendering shows it: Bool(true), String("x"), ...
std::string debug_rendering(const util::Json& v) {
  switch (v.type()) {
    case util::Json::value_t::boolean: return v.get<bool>() ? "Bool(true)" : "Bool(false)";
    case util::Json::value_t::null: return "Null";
    case util::Json::value_t::string: return "String(" + util::to_json_text(v) + ")";
    case util::Json::value_t::number_integer:
    case util::Json::value_t::number_unsigned:
    case util::Json::value_t::number_float: return "Number(" + util::to_json_text(v) + ")";
    case util::Json::value_t::array: return "Array " + util::to_json_text(v);
    default: return "Object " + util::to_json_text(v);
  }
}

// The agent service is a child of ours: found by its port and ended. A port
// whose holder was left (not ours) is not called cleaned.
void free_ports(shell::App& app, const char* tag) {
  for (std::uint16_t port : {agent_service_port, callback_server_port}) {
    auto r = core::kill_port_listeners(core::system_tools(app), port, core::Spare::own_process);
    if (!r) spdlog::warn("{} 清理端口 {} 进程失败: {}", tag, port, r.error());
    else if (!r->left.empty()) spdlog::warn("{} {}", tag, core::left_running_text(port, *r));
    else spdlog::info("{} 已清理端口 {} 进程", tag, port);
  }
}

}  // namespace

void handle_window_event(shell::App& app, shell::CloseRequest& request) {
  const std::string& label = request.label;
  if (core::app_exiting.load()) {
    spdlog::info("[窗口事件] 应用正在退出，允许关闭窗口: {}", label);
    return;
  }
  if (label == main_label || label == home_label) {
    if (auto w = app.get_window(label)) w->hide();
    request.prevent_close();
    return;
  }
  if (label != login_label) return;

  auto value = core::store_get(app, "isActiveClose", false);
  if (!value) {
    // Without the store we cannot tell a deliberate close from the user's:
    // treat it as the user closing the start-up window.
    spdlog::warn("[窗口事件] 读取 isActiveClose 失败: {}", value.error());
    value = util::Json(false);
  }
  spdlog::info("[窗口事件] login_panel 窗口关闭请求，isActiveClose: {}", debug_rendering(*value));
  if (value->is_boolean() && value->get<bool>()) {
    spdlog::info("[窗口事件] isActiveClose 为 true，允许关闭窗口");
    if (auto r = core::store_set(app, "isActiveClose", false); !r)
      spdlog::warn("[窗口事件] 重置 isActiveClose 失败: {}", r.error());
  } else if (value->is_boolean()) {
    spdlog::info("[窗口事件] isActiveClose 为 false，退出应用");
    app.exit(0);
  } else {
    spdlog::warn("[窗口事件] isActiveClose 值类型错误: {}", debug_rendering(*value));
  }
}

void handle_run_event(shell::App& app, shell::RunEvent event) {
  if (event == shell::RunEvent::exit_requested) {
    core::app_exiting.exchange(true);
    spdlog::info("[退出请求] 收到退出请求，开始清理子进程...");
    free_ports(app, "[退出请求]");
  } else if (event == shell::RunEvent::exit) {
    spdlog::info("[退出清理] 开始清理子进程...");
    free_ports(app, "[退出清理]");
  }
}

}  // namespace kestro::app
