/*
 * Fills in the settings that have no fixed default in the struct.
 */
#include "zoduz/zoduz_settings.hpp"

#include "build_settings.hpp"
#include "core/maker_addresses.hpp"
#include "zoduz/version_mapping.hpp"

namespace kestro::zoduz {

ZoduzSettings ZoduzSettings::defaults() {
  ZoduzSettings s;
  s.app_version = std::string(build::version);
  s.version_mapping_text = std::string(embedded_version_mapping);
  s.archive_sha256 = embedded_archive_sha256();
  s.download_base = core::maker_download_base();
  return s;
}

ZoduzSettings settings_for(shell::App& app) {
  // Managed settings replace the defaults whole, with no merging: an app_version left empty there
  // stays empty.
  if (auto custom = app.state<ZoduzSettings>()) return *custom;
  return ZoduzSettings::defaults();
}

}  // namespace kestro::zoduz
