// The installed releases of this user: one folder per version below a root,
// the link "current" naming the one to run and "previous" the one before it,
// and a small state file. A release made current by an install is on trial
// until its first start confirms itself; the state names it with the token
// that start was given, and the version a trial or a check before it refused.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/paths.hpp"

namespace kestro::releases {

// The program in a release's top folder.
inline constexpr const char* release_program = "kestro";
inline constexpr const char* current_release_link = "current";
inline constexpr const char* previous_release_link = "previous";
inline constexpr const char* release_state_file = "release-state.json";
// Where a state file that could not be read is kept for a look.
inline constexpr const char* unreadable_state_file = "release-state.unreadable.json";
// Given to the first start of a release on trial: the trial's token.
inline constexpr const char* release_trial_env = "KESTRO_RELEASE_TRIAL";

// "releases" in the application's local data folder.
std::filesystem::path release_root(const shell::Paths& paths);

struct ReleaseTrial {
  std::string version;
  std::optional<std::string> previous;  // what "current" named before; none: nothing
  std::string token;
};

struct ReleaseState {
  std::optional<ReleaseTrial> trial;
  std::optional<std::string> refused;  // not to be installed again automatically
};

// A missing file is an empty state. One that cannot be read as ours is an
// error: what it said (a trial, a refusal) is unknown, which is never "nothing".
std::expected<ReleaseState, std::string> read_release_state(const std::filesystem::path& root);
// The state about to be changed: an unreadable file is first set aside (kept
// as unreadable_state_file, with a line in the log) and counts as empty.
ReleaseState state_to_change(const std::filesystem::path& root);
std::expected<void, std::string> write_release_state(const std::filesystem::path& root, const ReleaseState& state);

// The release that link `name` leads to: a folder directly below `root`,
// however the link spells its way there (relative or absolute, "./1.2.0",
// "1.2.0/"). None for anything else: no link, a link leading out of `root`,
// or one whose folder is gone.
std::optional<std::string> linked_release(const std::filesystem::path& root, const char* name);
// Points link `name` at `version` in one rename; none removes it.
std::expected<void, std::string> point_link(const std::filesystem::path& root, const char* name,
                                            const std::optional<std::string>& version);

// The current release when it is not on trial (and the state says so).
std::optional<std::string> confirmed_release(const std::filesystem::path& root);

// Why `version` is not to be installed now: "current" holds it, or it was
// refused before. None: it may be installed.
std::optional<std::string> already_settled(const std::filesystem::path& root, std::string_view version);

// Ends `trial`, which did not confirm: its version is refused first (a kill
// after that cannot let it be tried again), then "current" goes back to what
// it named before, then the trial is dropped. Answers false when the state
// holds another trial or none (it ended otherwise); an unreadable state is
// taken for this trial's.
std::expected<bool, std::string> roll_back_trial(const std::filesystem::path& root, const ReleaseTrial& trial);
// The trial of `token` confirmed: it stays current. False when the state
// holds no such trial, or its roll-back has begun.
std::expected<bool, std::string> confirm_trial(const std::filesystem::path& root, std::string_view token);

// Entries an interrupted install leaves start with '.'.
bool is_install_leftover(std::string_view name);
// Removes the leftovers of interrupted installs and every release folder
// other than the ones "current" and "previous" lead to and the one
// `running_program` (this process's program) lies in. What it cannot place
// (a real folder named like a link) is left and logged.
void sweep_releases(const std::filesystem::path& root, const std::filesystem::path& running_program);

}  // namespace kestro::releases
