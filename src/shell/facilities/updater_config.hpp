// How an updater is set up: the manifest addresses and public key of the
// application's updater settings, this machine's platform entry, which
// releases count as newer, and where an installed release goes.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "releases/installed_releases.hpp"
#include "shell/facilities/updater_error.hpp"
#include "util/json.hpp"

namespace kestro::shell::facilities {

// The manifest's entry for builds of this machine.
#if defined(__x86_64__)
inline constexpr std::string_view updater_target = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view updater_target = "linux-aarch64";
#else
inline constexpr std::string_view updater_target = "linux-unknown";
#endif

// Given a release's version text: its normalised form when it is newer than
// the running application, nothing when it is not, or why it is no version.
using ReleaseOrder = std::function<std::expected<std::optional<std::string>, std::string>(std::string_view)>;

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of the public-key file
  std::string install_mode = "passive";
  std::string target{updater_target};
  ReleaseOrder newer;

  // Addresses must be https. Plain http is accepted for loopback hosts only
  // when this is set, which tests and the local stand-ins do.
  bool allow_loopback_http = false;
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds check_timeout{30'000};  // the whole manifest request
  // A release transfer slower than this many bytes per second for this
  // long has stalled and fails.
  std::uint32_t download_low_speed_limit = 1;
  std::chrono::seconds download_low_speed_time{60};
  std::string user_agent = "kestro-updater";
  // The manifest is not covered by the release's signature: whoever answers
  // for the update address decides its size, so it is read only this far.
  std::size_t manifest_limit = 4 * 1024 * 1024;
  // Far above a real release; a download past it fails as it arrives.
  std::uint64_t download_limit = 1024ull * 1024 * 1024;
  // How long the check run of a staged release may take.
  std::chrono::milliseconds check_run_limit{20'000};

  // Installed releases live in one folder each below this root, with the
  // link "current" naming the one to run; empty: "releases" in the
  // application's local data folder.
  std::filesystem::path install_root;
  std::string executable = releases::release_program;
};

// Reads {"endpoints": [...], "pubkey": "...", "windows": {"installMode": "..."}}
// into `config`, keeping its other fields.
std::expected<void, UpdaterError> apply_updater_settings(UpdaterConfig& config, const util::OrderedJson& settings);

// Whether `url` names a host of this machine (localhost, [::1], 127.0.0.0/8).
bool is_loopback_address(std::string_view url);

// Whether the updater may fetch `url`: https, or http on a loopback host
// when `allow_loopback_http`. The error names `what` and the address.
std::expected<void, UpdaterError> check_update_address(std::string_view what, std::string_view url,
                                                       bool allow_loopback_http);

}  // namespace kestro::shell::facilities
