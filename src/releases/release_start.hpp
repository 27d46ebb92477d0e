// How a start of the program meets the installed releases: a check run
// answers its version and ends; the first start of a new release joins its
// trial and confirms it once its main loop runs; any other start leaves a
// trial that someone still tries alone (it waits for its outcome), undoes one
// that nobody tries any more, or, being that release itself, takes it up; a
// copy older than the confirmed current release hands over to it; and the
// process that installed a release starts it when it has gone itself, going
// back to the release before when the new one fails.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "releases/trial_lock.hpp"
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
  // How long a start waits for the outcome of a trial that another process
  // tries: the installer's wait for the first start and a margin.
  std::chrono::milliseconds trial_patience{90'000};
};

// Before anything else: the version this program runs as (the build's, or
// beside a test's release the one its file names), and "--version", the
// check run of an install: prints it and answers the exit code. No window,
// no store, no single-instance claim.
std::optional<int> answer_check_run(int argc, char** argv, const StartRules& rules);

// Before the single-instance claim. The first start of a release on trial
// (it carries the trial's token) joins the trial; any other start waits
// while someone tries one, then replaces this process with the confirmed
// current release (see hand_over_target). Returns when this program runs on.
void hand_over_to_newer_release(int argc, char** argv, const StartRules& rules);
// The program this one hands over to, if any: the confirmed current
// release's, when this program (`running_program`, version `running`) is an
// older copy outside the releases or a copy from another release folder.
std::optional<std::filesystem::path> hand_over_target(const std::filesystem::path& root,
                                                      const std::filesystem::path& running_program,
                                                      std::string_view running, const StartRules& rules);

struct ReleaseStart {
  std::filesystem::path root;
  std::optional<std::string> trial_token;  // this start confirms that trial
  std::shared_ptr<TrialLock> lock;         // held until it has
};

// After the single-instance claim: a trial that nobody tries any more is
// undone, unless this process runs from that release (then it is this
// start's to confirm); a trial that someone tries is left alone. Then the
// sweep of what interrupted installs and older releases left behind.
ReleaseStart settle_releases(const shell::Paths& paths);
// The same below `root`, for this start's token (if any) and the program
// this process runs.
ReleaseStart settle_release_root(const std::filesystem::path& root, const std::optional<std::string>& token,
                                 const std::filesystem::path& running_program);

// Once the main loop runs: a start that holds a trial confirms it;
// `on_confirmed` runs then (the saved update files are of no more use).
void confirm_release_start(shell::App& app, const ReleaseStart& start, std::function<void(shell::App&)> on_confirmed);

// After the application has gone: starts the release an install placed and
// waits for its confirmation; when it fails, this program starts again in
// its place. Answers the exit code.
int start_installed_release(int code, int argc, char** argv);

}  // namespace kestro::releases
