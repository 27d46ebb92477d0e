/*
 * Gathers the updater's settings and builds an updater from them. Each build_updater call asks
 * updates_settings anew, which prefers a registered UpdatesSettings and otherwise computes the
 * defaults from the application context, the download base and the environment. The version
 * comparison goes in as a callback.
 */
#include "updates/updates_settings.hpp"

#include <spdlog/spdlog.h>

#include "build_settings.hpp"
#include "context/app_context.hpp"
#include "core/maker_addresses.hpp"
#include "platform/user_dirs.hpp"
#include "releases/running_version.hpp"
#include "updates/version_order.hpp"

namespace kestro::updates {

UpdatesSettings UpdatesSettings::defaults() {
  UpdatesSettings s;
  s.updater = context::updater_settings();
  s.running_version = releases::running_version();
  util::OrderedJson endpoints = util::OrderedJson::array();
  // Local only when every address is: one remote endpoint must not be
  // trusted under the stand-in's key.
  bool local = !s.updater["endpoints"].empty();
  for (const auto& e : s.updater["endpoints"]) {
    if (!e.is_string()) {  // refused when the updater is built
      local = false;
      endpoints.push_back(e);
      continue;
    }
    // The loopback test below looks at the rewritten address, since that is the one the updater
    // gets.
    const std::string endpoint = core::on_download_base(e.get<std::string>());
    local = local && shell::facilities::is_loopback_address(endpoint);
    endpoints.push_back(endpoint);
  }
  // Replaced only after the loop, which still iterates over the old array.
  s.updater["endpoints"] = std::move(endpoints);
  s.allow_loopback_http = local;
  // An empty variable counts as unset. With one loopback and one remote endpoint `local` is false,
  // so the configured key stays and a warning is logged.
  if (auto key = platform::env(updater_pubkey_env); key && !key->empty()) {
    if (local) s.updater["pubkey"] = *key;
    else spdlog::warn("[更新] {} 仅在更新地址位于本机时生效，已忽略", updater_pubkey_env);
  }
  return s;
}

UpdatesSettings updates_settings(shell::App& app) {
  // Taken as a whole: a field the registered settings left alone keeps its initialiser from the
  // struct, not the value defaults() would compute.
  if (auto custom = app.state<UpdatesSettings>()) return *custom;
  return UpdatesSettings::defaults();
}

std::expected<shell::facilities::Updater, shell::facilities::UpdaterError> build_updater(
    shell::App& app, shell::facilities::BeforeExit before_exit) {
  const UpdatesSettings settings = updates_settings(app);
  shell::facilities::UpdaterConfig config;
  if (auto applied = shell::facilities::apply_updater_settings(config, settings.updater); !applied)
    return std::unexpected(applied.error());
  // The running version is copied into the callback because `settings` ends with this function.
  config.newer = [running = settings.running_version](std::string_view release) {
    return newer_release(release, running);
  };
  config.allow_loopback_http = settings.allow_loopback_http;
  config.check_timeout = settings.check_timeout;
  config.install_root = settings.install_root;
  config.manifest_limit = settings.manifest_limit;
  config.download_limit = settings.download_limit;
  config.user_agent = std::string(build::product_name) + "-updater/" + settings.running_version;
  return shell::facilities::Updater::build(app, std::move(config), std::move(before_exit));
}

}  // namespace kestro::updates
