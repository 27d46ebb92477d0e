// Every fixed value of the update subsystem in one place. The defaults are
// what the application runs with; tests register their own as managed state
// to point the updater at a stand-in server, a key of their own, short
// pauses and a free port.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "shell/app.hpp"
#include "shell/facilities/updater_facility.hpp"
#include "util/json.hpp"

namespace kestro::updates {

// A stand-in's own release key. Honoured only while the update manifest is
// fetched from this machine, so no environment can make the application
// trust a remote server's releases under a key of someone else's choosing.
inline constexpr const char* updater_pubkey_env = "KESTRO_UPDATER_PUBKEY";

struct UpdatesSettings {
  // {"endpoints": [...], "pubkey": ..., "windows": {"installMode": ...}}:
  // by default the application context's updater entry, its manifest address
  // following the download-base override of the stand-ins, and with such a
  // stand-in on this machine its key from KESTRO_UPDATER_PUBKEY when set.
  util::OrderedJson updater;
  std::string running_version;  // default: the build's version
  // Default: whether the manifest address is on this machine, where a
  // stand-in serves plain http.
  bool allow_loopback_http = false;
  std::chrono::milliseconds check_timeout{30'000};
  std::filesystem::path install_root;  // empty: the updater's own default
  // What the manifest and a release may weigh (the updater's defaults).
  std::size_t manifest_limit = shell::facilities::UpdaterConfig{}.manifest_limit;
  std::uint64_t download_limit = shell::facilities::UpdaterConfig{}.download_limit;

  // The pre-install stop: the gateway's port and the pause that follows.
  std::uint16_t gateway_port = 18789;
  std::chrono::milliseconds stop_pause{300};

  static UpdatesSettings defaults();
};

// The managed settings when a test registered some, else the defaults.
UpdatesSettings updates_settings(shell::App& app);

// An updater from the settings, every handle of which carries `before_exit`.
std::expected<shell::facilities::Updater, shell::facilities::UpdaterError> build_updater(
    shell::App& app, shell::facilities::BeforeExit before_exit);

}  // namespace kestro::updates
