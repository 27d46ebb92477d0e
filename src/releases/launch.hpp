// The first start of an installed release, made by the process that
// installed it once that process has ended its own work (its windows, its
// servers, its single-instance claim): the new start is given the trial's
// token, and the installer waits, bounded, until the state file says the
// trial confirmed itself (a state that says nothing readable is no
// confirmation). A start that ends first or never confirms is undone: "current" goes back to the release before it, which the caller
// then starts again.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "releases/installed_releases.hpp"
#include "releases/trial_lock.hpp"

namespace kestro::releases {

struct ReleaseLaunch {
  std::filesystem::path root;
  std::filesystem::path executable;
  ReleaseTrial trial;
  TrialLock lock;  // held until the wait has ended
};

// One per process: the install that ends it.
void schedule_release_launch(ReleaseLaunch launch);
std::optional<ReleaseLaunch> take_release_launch();
bool release_launch_scheduled();

enum class LaunchOutcome { confirmed, rolled_back };

// Starts the release with `args` (without the program) and waits at most
// `limit` for its confirmation; logs the outcome once.
LaunchOutcome launch_release(const ReleaseLaunch& launch, const std::vector<std::string>& args,
                             std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace kestro::releases
