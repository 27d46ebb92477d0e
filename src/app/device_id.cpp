#include "app/device_id.hpp"

#include <spdlog/spdlog.h>

#include "build_settings.hpp"
#include "core/store_access.hpp"
#include "platform/device_facts.hpp"

namespace kestro::app {

std::expected<std::string, std::string> device_id(shell::App& app) {
  auto facts = platform::read_device_facts(app.paths().app_data / "machine-id");
  if (!facts) return std::unexpected(facts.error());
  return platform::device_id_from(*facts, build::device_id_key);
}

void setup_device_id(shell::App& app) {
  // An id that cannot be made now leaves the stored one as it is.
  auto id = device_id(app);
  if (!id) {
    spdlog::error("读取 deviceId 失败: {}", id.error());
    return;
  }
  if (auto r = core::store_set(app, "deviceId", *id); !r) spdlog::error("保存 deviceId 失败: {}", r.error());
  spdlog::info("deviceId: {}", *id);
}

}  // namespace kestro::app
