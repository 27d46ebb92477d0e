#include "office/office_store.hpp"

#include <spdlog/spdlog.h>

#include "office/office_settings.hpp"
#include "shell/store.hpp"

namespace kestro::office {
namespace {

util::Json list_at(const shell::Store& store, const std::string& key) {
  auto value = store.get(key);
  if (value && value->is_array()) return std::move(*value);
  return util::Json::array();
}

}  // namespace

std::expected<void, std::string> load_office_store_once(shell::App& app, core::OfficeHistory& history) {
  if (history.loaded) return {};
  auto store = app.stores().open(std::string(office_store_file));
  if (!store) {
    // The page asks again after every status poll: the first failure is
    // logged, the others are counted.
    if (history.load_failures.failed()) spdlog::warn("[Office Server] 读取 Store 失败: {}", store.error());
    return std::unexpected(store.error());
  }
  history.governance_dynamics = list_at(**store, "governance_dynamics");
  history.chat_history = list_at(**store, "chat_history");
  history.loaded = true;
  if (auto report = history.load_failures.succeeded())
    spdlog::info("[Office Server] 已从 Store 加载历史数据（此前读取失败 {} 次）", report->count);
  else
    spdlog::info("[Office Server] 已从 Store 加载历史数据");
  return {};
}

void save_office_store(shell::App& app, const core::OfficeHistory& history) {
  if (!history.loaded) {
    spdlog::warn("[Office Server] 写入 Store 失败: the lists were never loaded");
    return;
  }
  auto store = app.stores().open(std::string(office_store_file));
  if (!store) {
    spdlog::warn("[Office Server] 写入 Store 失败: {}", store.error());
    return;
  }
  (*store)->set("governance_dynamics", history.governance_dynamics);
  (*store)->set("chat_history", history.chat_history);
  // The reply stays a success either way (the lists live on in memory and the
  // next save writes them), but a change that did not reach the file is not
  // passed over in silence.
  if (auto saved = (*store)->save(); !saved) spdlog::warn("[Office Server] 写入 Store 失败: {}", saved.error());
}

}  // namespace kestro::office
