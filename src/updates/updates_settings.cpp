#include "updates/updates_settings.hpp"

#include "build_settings.hpp"
#include "context/app_context.hpp"
#include "updates/version_order.hpp"

namespace kestro::updates {

UpdatesSettings UpdatesSettings::defaults() {
  UpdatesSettings s;
  s.updater = context::updater_settings();
  s.running_version = std::string(build::version);
  return s;
}

UpdatesSettings updates_settings(shell::App& app) {
  if (auto custom = app.state<UpdatesSettings>()) return *custom;
  return UpdatesSettings::defaults();
}

std::expected<shell::facilities::Updater, shell::facilities::UpdaterError> build_updater(
    shell::App& app, shell::facilities::BeforeExit before_exit) {
  const UpdatesSettings settings = updates_settings(app);
  shell::facilities::UpdaterConfig config;
  if (auto applied = shell::facilities::apply_updater_settings(config, settings.updater); !applied)
    return std::unexpected(applied.error());
  config.newer = [running = settings.running_version](std::string_view release) {
    return newer_release(release, running);
  };
  config.allow_loopback_http = settings.allow_loopback_http;
  config.check_timeout = settings.check_timeout;
  config.install_root = settings.install_root;
  config.user_agent = std::string(build::product_name) + "-updater/" + settings.running_version;
  return shell::facilities::Updater::build(app, std::move(config), std::move(before_exit));
}

}  // namespace kestro::updates
