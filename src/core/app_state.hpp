// The application's shared state: one instance behind one async mutex,
// registered with the shell as managed state.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "build_settings.hpp"
#include "core/records.hpp"
#include "util/async_mutex.hpp"

namespace kestro::core {

// The update the last check found; its content belongs to the updates subsystem.
struct PendingUpdate;

inline constexpr std::string_view default_duvedez_url = "http://localhost:18789";
inline constexpr std::uint16_t default_callback_port = 30789;

struct AppState {
  std::shared_ptr<PendingUpdate> pending_update;
  std::string duvedez_url{default_duvedez_url};
  std::string webhook_secret{build::default_webhook_secret};
  std::optional<std::string> update_file_path;
  std::map<std::string, ModelApiConfig> models;
  std::optional<std::string> auto_start_menu_item;  // id of the tray item, when one exists
  std::uint16_t callback_port = default_callback_port;
};

using SharedAppState = util::AsyncGuarded<AppState>;

// Set once the application is on its way out; from then on every window may close.
inline std::atomic<bool> app_exiting{false};

}  // namespace kestro::core
