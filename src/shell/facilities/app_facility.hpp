// The application's own facts for the pages ("plugin:app|..."): name,
// version, identifier, bundle_type (how this copy was installed: "deb",
// "appimage", or null when it runs from a build tree) and shell_version, the
// version of the page-facing shell API itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace kestro::shell::facilities {

// Raised whenever the shell's page-facing commands change in a way a page can notice.
inline constexpr std::string_view shell_version = "1.0.0";

struct AppInfo {
  std::string name;
  std::string version;
  std::string identifier;
  std::optional<std::string> bundle_type;

  // The build's values, and the bundle type this executable was installed as.
  static AppInfo of_this_build();
};

void register_app_facility(App& app, AppInfo info = AppInfo::of_this_build());

}  // namespace kestro::shell::facilities
