/*
 * Reads a release manifest in two steps, so that a caller can judge the version before a platform
 * entry is required. parse_release_manifest checks only `version` and keeps the whole JSON, in
 * which platform_release later looks up one target. Malformed content gives a decode error, while
 * a target that is not listed gives a manifest error.
 */
#include "shell/facilities/updater_manifest.hpp"

namespace kestro::shell::facilities {
namespace {

UpdaterError decode_error(const std::string& cause) {
  return UpdaterError::make(UpdaterErrorKind::decode, "failed to decode the release manifest: " + cause);
}

}  // namespace

std::expected<ReleaseManifest, UpdaterError> parse_release_manifest(std::string_view body) {
  auto parsed = util::parse_json(body);
  if (!parsed) return std::unexpected(decode_error(parsed.error()));
  if (!parsed->is_object()) return std::unexpected(decode_error("the manifest is not a JSON object"));
  const util::Json* version = util::find_member(*parsed, "version");
  if (!version) return std::unexpected(decode_error("missing field `version`"));
  if (!version->is_string()) return std::unexpected(decode_error("`version` is not a text"));
  // The move ends the use of the version pointer, which pointed into the parsed value. The member
  // is therefore looked up again in its new place, where it is known to exist and to be a text.
  ReleaseManifest manifest{std::move(*parsed), {}};
  manifest.version = util::find_member(manifest.raw, "version")->get<std::string>();
  return manifest;
}

std::expected<PlatformRelease, UpdaterError> platform_release(const ReleaseManifest& manifest, std::string_view target) {
  const util::Json* platforms = util::find_member(manifest.raw, "platforms");
  if (!platforms) return std::unexpected(decode_error("missing field `platforms`"));
  if (!platforms->is_object()) return std::unexpected(decode_error("`platforms` is not an object"));
  const util::Json* entry = util::find_member(*platforms, target);
  if (!entry)
    return std::unexpected(UpdaterError::make(UpdaterErrorKind::manifest,
                                              "the release manifest offers no build for " + std::string(target)));
  // An entry that is no object yields two null pointers and is reported through its `url`:
  // {"linux-x86_64": 5} gives "`url` of linux-x86_64 is not a text".
  const util::Json* url = entry->is_object() ? util::find_member(*entry, "url") : nullptr;
  const util::Json* signature = entry->is_object() ? util::find_member(*entry, "signature") : nullptr;
  if (!url || !url->is_string()) return std::unexpected(decode_error("`url` of " + std::string(target) + " is not a text"));
  if (!signature || !signature->is_string())
    return std::unexpected(decode_error("`signature` of " + std::string(target) + " is not a text"));
  return PlatformRelease{url->get<std::string>(), signature->get<std::string>()};
}

}  // namespace kestro::shell::facilities
