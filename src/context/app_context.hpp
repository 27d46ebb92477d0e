// The application context: the one read-only record the shell receives at
// start-up. Every value is fixed by the build; nothing changes it afterwards.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "context/default_icon.hpp"
#include "context/embedded_assets.hpp"
#include "context/permission_table.hpp"
#include "context/semver.hpp"
#include "shell/window.hpp"
#include "util/json.hpp"

namespace kestro::context {

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the application's data folders
  std::vector<shell::WindowOptions> windows;  // created by the shell at start-up
  std::optional<std::string> content_security_policy;  // none: pages are served unchanged
  bool freeze_prototype = false;
  // Path globs of the local-file protocol; "$HOME" and the other variables
  // are the shell's base folders.
  std::vector<std::string> asset_protocol_scope;
  bool global_api = true;  // the shell's API object is defined on our pages
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  // Plug-in name → its settings, as the plug-in reads them.
  std::map<std::string, util::OrderedJson> plugins;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  Icon default_icon;
  PermissionTable permissions;
  AssetIndex assets;
};

// The window `main`: hidden, frameless, 100x100, running the background page
// with its timers at full rate.
shell::WindowOptions main_window_options();

// {"endpoints": [update manifest address], "pubkey": ..., "windows": {"installMode": "passive"}}
util::OrderedJson updater_settings();

// Builds the context around the embedded-asset index. Fails only when a
// built-in value does not parse, which a valid build never has.
std::expected<AppContext, std::string> generate_app_context(AssetIndex assets);

}  // namespace kestro::context
