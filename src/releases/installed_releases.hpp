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

// A missing file is an empty state; so is one that cannot be read as ours
// (with a line in the log), since everything it guards can be done again.
ReleaseState read_release_state(const std::filesystem::path& root);
std::expected<void, std::string> write_release_state(const std::filesystem::path& root, const ReleaseState& state);

// The version folder that link `name` names, if any.
std::optional<std::string> linked_release(const std::filesystem::path& root, const char* name);
// Points link `name` at `version` in one rename; none removes it.
std::expected<void, std::string> point_link(const std::filesystem::path& root, const char* name,
                                            const std::optional<std::string>& version);

// The current release when it is not on trial.
std::optional<std::string> confirmed_release(const std::filesystem::path& root);

// Why `version` is not to be installed now: "current" holds it, or it was
// refused before. None: it may be installed.
std::optional<std::string> already_settled(const std::filesystem::path& root, std::string_view version);

// Ends a trial that did not confirm: "current" goes back to what it named
// before and the version is refused. Only the trial of `token`, or any when
// `token` is empty. Answers the version that was rolled back, if any.
std::expected<std::optional<std::string>, std::string> roll_back_trial(const std::filesystem::path& root,
                                                                       std::string_view token);
// The trial of `token` confirmed: it stays current.
std::expected<bool, std::string> confirm_trial(const std::filesystem::path& root, std::string_view token);

// Entries an interrupted install leaves start with '.'.
bool is_install_leftover(std::string_view name);
// Removes the leftovers of interrupted installs and every release folder
// other than the current and the previous one.
void sweep_releases(const std::filesystem::path& root);

}  // namespace kestro::releases
