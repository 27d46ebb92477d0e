// The release manifest the update endpoint answers:
//   {"version": "1.2.0", "notes": ..., "pub_date": ...,
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<Base64>"}, ...}}
// Fields other than these are kept in the raw manifest for the caller.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/facilities/updater_error.hpp"
#include "util/json.hpp"

namespace kestro::shell::facilities {

struct ReleaseManifest {
  util::Json raw;  // the whole manifest as received
  std::string version;  // as written in the manifest
};

struct PlatformRelease {
  std::string url;
  std::string signature;
};

// A JSON object with a text `version`; errors are `decode` errors.
std::expected<ReleaseManifest, UpdaterError> parse_release_manifest(std::string_view body);

// The entry of `target` in `platforms`, with a text `url` and `signature`.
std::expected<PlatformRelease, UpdaterError> platform_release(const ReleaseManifest& manifest, std::string_view target);

}  // namespace kestro::shell::facilities
