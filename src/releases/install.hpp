// Installing a release on this system: the release file is a ZIP of the
// application folder. It is unpacked into a staging folder beside the
// installed releases, its program proves in a check run that it starts and
// is the announced version, the folder moves to its version's place, and the
// link "current" is switched to it in one rename, the release before it
// named "previous". A failure at any earlier step leaves the installed
// release as it was. The new release then starts on trial once this process
// has ended its own work (see updater_launch.hpp).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/pipe.hpp"
#include "releases/installed_releases.hpp"
#include "releases/trial_lock.hpp"
#include "shell/app.hpp"

namespace kestro::releases {

// Counts, while it lives, as an install of this process that is under way.
class InstallUnderWay {
 public:
  InstallUnderWay();
  InstallUnderWay(InstallUnderWay&& other) noexcept;
  InstallUnderWay& operator=(InstallUnderWay&& other) noexcept;
  ~InstallUnderWay();

 private:
  bool counts_ = true;
};

// Held by an install from before it changes anything below the root until
// it has placed its release: two installs (two checks of one process that
// both install, say) never sweep away each other's unpacked files or name an
// untried release the way back. A lock on the root folder itself, so it
// leaves no file behind.
class InstallLock {
 public:
  // An error when another install holds it or the root cannot be opened.
  static std::expected<InstallLock, std::string> take(const std::filesystem::path& root);

 private:
  explicit InstallLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::UniqueFd fd_;
  InstallUnderWay under_way_;
};

// Whether an install of this process is placing a release now, or has placed
// one that starts once the application has gone: a restart now would start
// this version again in its place.
bool release_install_under_way();

struct PlacedRelease {
  std::filesystem::path executable;  // through the link "current"
  ReleaseTrial trial;                // its first start confirms it
  TrialLock lock;                    // held through the wait for that start
  InstallUnderWay under_way;         // until the start is scheduled
};

// The check run of a staged program: "<program> --version" within `limit`
// prints `version` and ends with 0. The error says why not: the exit and the
// last line of its standard error.
std::expected<void, std::string> prove_release(const std::filesystem::path& program, std::string_view version,
                                               std::chrono::milliseconds limit);

// Puts the release in place below `root` and makes it current on trial,
// holding the trial's lock from before the switch. Leftovers of an
// interrupted earlier install are removed first. A release
// whose program does not prove itself is refused for good (until another
// version is offered).
std::expected<PlacedRelease, std::string> place_release(const std::filesystem::path& root, std::string_view version,
                                                        std::string_view zip_bytes, std::string_view executable,
                                                        std::chrono::milliseconds check_limit = std::chrono::seconds(20));

// Ends the application with exit code 0 through its own exit path, with the
// placed release to be started once the shell has gone.
void start_after_exit(shell::App& app, const std::filesystem::path& root, PlacedRelease placed);

}  // namespace kestro::releases
