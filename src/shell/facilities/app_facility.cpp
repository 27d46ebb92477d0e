/*
 * Answers the pages' questions about the application from values fixed at registration. Each
 * command gets a handler that owns its JSON value, so later calls read neither the environment nor
 * the file system again.
 */
#include "shell/facilities/app_facility.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "build_settings.hpp"
#include "releases/running_version.hpp"
#include "shell/facilities/facility_kit.hpp"

namespace kestro::shell::facilities {
namespace {

std::optional<std::string> installed_as() {
  // An AppImage's runtime names the image in APPIMAGE.
  if (const char* image = std::getenv("APPIMAGE"); image && *image) return "appimage";
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Decided by location alone: an executable at /usr/bin/app reports "deb", one under /home
  // reports nothing, which the pages see as null. A failed link read also ends as null, without
  // throwing.
  if (!ec && exe.string().starts_with("/usr/")) return "deb";
  return std::nullopt;
}

}  // namespace

AppInfo AppInfo::of_this_build() {
  return {std::string(build::product_name), releases::running_version(), std::string(build::identifier),
          installed_as()};
}

void register_app_facility(App& app, AppInfo info) {
  auto answer_with = [&app](std::string_view command, Json value) {
    add_sync(app, "app", command, [value = std::move(value)](FacilityCall&) -> Result { return value; });
  };
  answer_with("name", info.name);
  answer_with("version", info.version);
  answer_with("identifier", info.identifier);
  answer_with("bundle_type", info.bundle_type ? Json(*info.bundle_type) : Json(nullptr));
  answer_with("shell_version", std::string(shell_version));
}

}  // namespace kestro::shell::facilities
