/*
 * Gathers the build's constants and a few fixed values into one AppContext. generate_app_context
 * parses the version and builds the permission table first and returns early if either fails. It
 * then fills the rest from main_window_options, updater_settings and the build settings, and moves
 * the finished parts into the result.
 */
#include "context/app_context.hpp"

#include "build_settings.hpp"

namespace kestro::context {

shell::WindowOptions main_window_options() {
  shell::WindowOptions w;
  w.label = "main";
  w.url = "index.html";
  w.title = "KestroAI";
  w.size = {100.0, 100.0};
  w.visible = false;
  w.decorations = false;
  w.background_throttling = false;
  return w;
}

util::OrderedJson updater_settings() {
  util::OrderedJson settings = util::OrderedJson::object();
  settings["endpoints"] = util::OrderedJson::array({std::string(build::updater_endpoint)});
  settings["pubkey"] = std::string(build::updater_pubkey);
  // The doubled braces make an object of one pair; single braces would make an array of two texts.
  settings["windows"] = util::OrderedJson{{"installMode", "passive"}};
  return settings;
}

std::expected<AppContext, std::string> generate_app_context(AssetIndex assets) {
  auto version = parse_semantic_version(build::version);
  if (!version) return std::unexpected("package version: " + version.error());
  auto permissions = build_permission_table();
  if (!permissions) return std::unexpected("permission table: " + permissions.error());

  AppConfig config;
  config.product_name = std::string(build::product_name);
  // This is the text form; the package record gets the parsed form of the same build::version, so
  // the two agree.
  config.version = std::string(build::version);
  config.identifier = std::string(build::identifier);
  config.windows = {main_window_options()};
  config.asset_protocol_scope = {"$TEMP/**",     "/tmp/**",      "$HOME/**",   "$DOCUMENT/**",
                                 "$DOWNLOAD/**", "$DESKTOP/**", "$PICTURE/**"};
  config.dev_url = "http://localhost:1420/";
  config.frontend_dist = "../dist";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  config.plugins["updater"] = updater_settings();

  PackageInfo package{
      .name = std::string(build::product_name),
      .version = std::move(*version),
      .authors = "you",
      .description = "A desktop app on the Kestro shell",
      .package_name = std::string(build::product_name),
  };

  // Values are matched to AppContext's fields by position, so this order must follow the struct.
  return AppContext{std::move(config), std::move(package), default_icon(), std::move(*permissions), assets};
}

}  // namespace kestro::context
