// How a start of the program meets the installed releases: a check run
// answers its version and ends; a copy older than the confirmed current
// release hands over to it; the first start of a new release confirms it
// once its main loop runs, and any other start undoes an install that never
// confirmed; and the process that installed a release starts it when it has
// gone itself, going back to the release before when the new one fails.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/paths.hpp"

namespace kestro::releases {

// What the rest of the application decides for a start.
struct StartRules {
  // Whether a version file beside the program may set the version it runs
  // as (only while the updates come from this machine).
  bool version_file_counts = false;
  // Whether `release` is a newer version than `running`.
  std::function<bool(std::string_view release, std::string_view running)> newer;
};

// Before anything else: the version this program runs as (the build's, or
// beside a test's release the one its file names), and "--version", the
// check run of an install: prints it and answers the exit code. No window,
// no store, no single-instance claim.
std::optional<int> answer_check_run(int argc, char** argv, const StartRules& rules);

// Before the single-instance claim: replaces this process with the current
// release when that one is confirmed and newer than this program. Returns
// when this program runs on.
void hand_over_to_newer_release(int argc, char** argv, const StartRules& rules);

struct ReleaseStart {
  std::filesystem::path root;
  std::optional<std::string> trial_token;  // this start is a new release's first
};

// After the single-instance claim: undoes an install whose first start never
// confirmed (unless this is that start), and sweeps what interrupted installs
// and older releases left behind.
ReleaseStart settle_releases(const shell::Paths& paths);

// Once the main loop runs: the first start of a new release confirms it;
// `confirmed` runs then (the saved update files are of no more use).
void confirm_release_start(shell::App& app, const ReleaseStart& start, std::function<void(shell::App&)> on_confirmed);

// After the application has gone: starts the release an install placed and
// waits for its confirmation; when it fails, this program starts again in
// its place. Answers the exit code.
int start_installed_release(int code, int argc, char** argv);

}  // namespace kestro::releases
