// Every fixed value of the agent service start-up in one place: the service's
// address, the pauses, limits and time-outs of each step, and where the
// archives come from. The defaults are the values the application runs
// with; tests hand in free ports and short timings.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "net/http_client.hpp"
#include "shell/app.hpp"

namespace kestro::zoduz {

struct ZoduzSettings {
  // Where the service listens and where the health probe asks.
  std::string host = "127.0.0.1";
  std::uint16_t port = 18925;

  // Which service version to provision: the application's version looked up
  // in the version mapping for this OS/architecture text.
  std::string app_version;  // default: the build's version
  std::string os_arch = "windows";
  std::string version_mapping_text;  // default: the embedded mapping
  // SHA-256 (lower-case hex) per archive file name; an archive listed here is
  // checked before it is unpacked. Default: the table the build carries.
  std::map<std::string, std::string> archive_sha256;

  // Scheme and host of the maker's download server.
  std::string download_base;  // default: core::maker_download_base()
  std::chrono::milliseconds download_connect_timeout{30'000};
  // A transfer slower than this many bytes per second for this long has
  // stalled and fails; a healthy one may take as long as it needs. A line
  // that trickles a few bytes a second would need a year for the archive:
  // the floor is one a real slow line still clears.
  std::uint32_t download_low_speed_limit = 1024;
  std::chrono::seconds download_low_speed_time{60};
  // The real server redirects only to https; tests serve http on loopback.
  net::RedirectPolicy download_redirects = net::RedirectPolicy::https_only;

  // The longest line of the service's output relayed as one message; a
  // longer one (output that never ends its line) goes out in pieces, so the
  // relay's memory stays bounded.
  std::size_t relay_line_limit = 16 * 1024 * 1024;

  // Initialisation.
  std::chrono::milliseconds init_tick_interval{500};
  std::uint32_t init_tick_limit = 60;
  std::chrono::milliseconds env_set_timeout{5'000};
  // How long the step waits, once the init run has exited, for streams that
  // a program it left running (a daemon it started) still holds: they may
  // stay open for good; their later lines are still relayed. What the run
  // itself left in streams nobody holds is always waited for.
  std::chrono::milliseconds init_output_grace{2'000};

  // Replacement of an older instance: the pause after ending it.
  std::chrono::milliseconds kill_pause{500};

  // Health wait.
  std::chrono::milliseconds probe_timeout{3'000};
  std::int32_t health_attempts = 30;
  std::chrono::milliseconds health_pause{2'000};
  std::chrono::milliseconds complete_pause{500};

  // The defaults above with the build's and the environment's values filled in.
  static ZoduzSettings defaults();

  std::string health_url() const { return "http://" + host + ":" + std::to_string(port) + "/"; }
};

// The settings an application instance starts the service with: the managed
// state of type ZoduzSettings when there is one, else the defaults.
ZoduzSettings settings_for(shell::App& app);

}  // namespace kestro::zoduz
