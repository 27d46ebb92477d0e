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

struct UpdatesSettings {
  // {"endpoints": [...], "pubkey": ..., "windows": {"installMode": ...}}:
  // by default the application context's updater entry.
  util::OrderedJson updater;
  std::string running_version;  // default: the build's version
  bool allow_loopback_http = false;
  std::chrono::milliseconds check_timeout{30'000};
  std::filesystem::path install_root;  // empty: the updater's own default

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
