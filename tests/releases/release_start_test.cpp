/*
 * Checks what a starting program does about the releases folder: take up an open trial, leave it
 * alone or undo it, and whether to hand over to the installed release. settle_release_root decides
 * on the trial by its token, by the folder the program runs from and by whether someone still
 * holds the trial lock. That lock can be shared, so an installer and the first start may hold it
 * side by side. wait_until_untried waits for the last holder to let go, and hand_over_target
 * considers only a confirmed release.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "releases/install.hpp"
#include "releases/installed_releases.hpp"
#include "releases/release_start.hpp"
#include "releases/releases_test_support.hpp"
#include "releases/trial_lock.hpp"
#include "support/test_env.hpp"

namespace kestro::releases {
namespace {

namespace fs = std::filesystem;

using testing::check_limit;
using testing::release_archive;

// Another start, the first start the installer made, or the release itself
// started without its token, meeting a trial that someone may still try.
TEST(ReleaseStart, ATrialIsUndoneOnlyWhenNobodyTriesItAnyMore) {
  // The trier is whoever holds the trial lock while the start under test runs. An open trial is
  // undone only with no holder left and a program that is not the release itself. If the release
  // itself starts then, it takes the trial up as its first start.
  enum class Trier { installer, first_start, nobody };
  enum class Outcome { left_alone, first_start, rolled_back };
  struct Case {
    const char* name;
    Trier trier;
    bool with_token;
    bool from_the_release;  // this process runs from the trial's folder
    Outcome outcome;
  } cases[] = {
      {"another start while its installer waits", Trier::installer, false, false, Outcome::left_alone},
      {"the release itself while its installer waits", Trier::installer, false, true, Outcome::left_alone},
      {"another start while its first start runs", Trier::first_start, false, false, Outcome::left_alone},
      {"the first start its installer made", Trier::installer, true, true, Outcome::first_start},
      {"another start once both have gone", Trier::nobody, false, false, Outcome::rolled_back},
      {"the release itself once both have gone", Trier::nobody, false, true, Outcome::first_start},
  };
  for (const auto& c : cases) {
    kestro::testing::TempFolder tmp;
    const fs::path root = tmp.path() / "releases";
    testing::install_confirmed(root, "1.2.0");
    auto placed = place_release(root, "1.3.0", release_archive("1.3.0"), "kestro", check_limit);
    ASSERT_TRUE(placed) << c.name << ": " << placed.error();
    std::optional<TrialLock> first_start;
    // Shares the lock while the installer still has it, then the installer lets go, so the trial
    // is never without a holder in between.
    if (c.trier == Trier::first_start) first_start = TrialLock::share(root).value();
    if (c.trier != Trier::installer) placed->lock.release();

    const fs::path program = c.from_the_release ? root / "1.3.0" / "kestro" : tmp.path() / "build" / "kestro";
    const auto token = c.with_token ? std::optional(placed->trial.token) : std::nullopt;
    // In the last case no token is passed in, yet the start comes back with one: it finds the
    // trial in the state file and takes it up.
    ReleaseStart start = settle_release_root(root, token, program);

    const bool stays = c.outcome != Outcome::rolled_back;
    EXPECT_EQ(linked_release(root, current_release_link), stays ? "1.3.0" : "1.2.0") << c.name;
    // Undoing a trial also removes the refused release's folder, not only the link to it.
    EXPECT_EQ(fs::exists(root / "1.3.0" / "kestro"), stays) << c.name;
    EXPECT_EQ(already_settled(root, "1.3.0").has_value(), true) << c.name;
    EXPECT_EQ(read_release_state(root)->refused == "1.3.0", !stays) << c.name;
    EXPECT_EQ(start.trial_token == placed->trial.token, c.outcome == Outcome::first_start) << c.name;
    if (c.outcome != Outcome::first_start) continue;

    // Taken up, it is nobody else's to undo until it has confirmed.
    placed->lock.release();
    // A start without a token had no installer holding the trial for it, so it must hold the lock
    // itself. Otherwise the next start would find the trial untried and undo it, which the second
    // settle_release_root call here puts to the test.
    if (!c.with_token) {
      ASSERT_TRUE(start.lock && start.lock->held()) << c.name;
      EXPECT_FALSE(TrialLock::take_if_free(root)) << c.name;
      settle_release_root(root, std::nullopt, tmp.path() / "build" / "kestro");
      EXPECT_EQ(linked_release(root, current_release_link), "1.3.0") << c.name;
    }
    EXPECT_TRUE(confirm_trial(root, *start.trial_token).value()) << c.name;
    if (start.lock) start.lock->release();
    EXPECT_TRUE(TrialLock::take_if_free(root)) << c.name;
    EXPECT_EQ(confirmed_release(root), "1.3.0") << c.name;
    EXPECT_EQ(read_release_state(root)->refused, std::nullopt) << c.name;
  }
}

TEST(ReleaseStart, AStartThatFindsATrialTriedWaitsForItsOutcome) {
  kestro::testing::TempFolder tmp;
  const fs::path root = tmp.path() / "releases";
  // Made by hand, because no install runs in this test and the lock needs its folder.
  fs::create_directories(root);
  auto installer = TrialLock::share(root).value();
  auto first_start = TrialLock::share(root).value();
  EXPECT_FALSE(wait_until_untried(root, std::chrono::milliseconds(250)));
  installer.release();
  // One of the two holders is gone, but the trial counts as tried until the last one has let go.
  EXPECT_FALSE(wait_until_untried(root, std::chrono::milliseconds(250)));
  first_start.release();
  // A wait of zero still looks once, so a free lock is noticed without any delay.
  EXPECT_TRUE(wait_until_untried(root, std::chrono::milliseconds(0)));
  // Where no releases are there is no trial.
  EXPECT_TRUE(wait_until_untried(tmp.path() / "none", std::chrono::milliseconds(0)));
}

// Every copy gives way to the confirmed current release, except a newer one
// the user installed by hand; a copy from any other release folder gives way
// whatever its version (a refused one, started while its trial was tried).
TEST(ReleaseStart, ACopyHandsOverToTheConfirmedCurrentRelease) {
  kestro::testing::TempFolder tmp;
  const fs::path root = tmp.path() / "releases";
  testing::install_confirmed(root, "1.2.0");
  // Puts release folders beside the confirmed one without installing them, so neither the links
  // nor the state file change.
  for (const char* other : {"1.1.0", "1.3.0"}) {
    fs::create_directories(root / other);
    std::ofstream(root / other / "kestro") << "#!/bin/sh\n";
  }
  StartRules rules;
  // Compares as plain text, which is enough for the one-digit parts used here. It would put
  // "1.10.0" before "1.9.0".
  rules.newer = [](std::string_view release, std::string_view running) { return release > running; };
  const fs::path current = root / "1.2.0" / "kestro";
  struct Case {
    const char* name;
    fs::path program;
    const char* version;
    // Empty means that the copy goes on running itself. Linux adds " (deleted)" to the path of a
    // running program whose file was removed, and such a path must still count as lying in a
    // release folder: 1.4.0 hands over to 1.2.0 although it is newer.
    std::optional<fs::path> hands_over_to;
  } cases[] = {
      {"an older copy the user installed", tmp.path() / "build" / "kestro", "1.1.0", current},
      {"a newer copy the user installed by hand", tmp.path() / "build" / "kestro", "1.4.0", std::nullopt},
      {"the current release", root / "1.2.0" / "kestro", "1.2.0", std::nullopt},
      {"the current release, named through its link", root / "current" / "kestro", "1.2.0", std::nullopt},
      {"a newer release's folder", root / "1.3.0" / "kestro", "1.3.0", current},
      {"an older release's folder", root / "1.1.0" / "kestro", "1.1.0", current},
      {"a release whose folder was removed", root / "1.4.0" / "kestro (deleted)", "1.4.0", current},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hand_over_target(root, c.program, c.version, rules), c.hands_over_to) << c.name;

  // Nothing is confirmed while a release is on trial.
  auto trial = place_release(root, "1.3.1", release_archive("1.3.1"), release_program, check_limit);
  ASSERT_TRUE(trial) << trial.error();
  // Even the older copies stay on their own now, as an unconfirmed release is no target and the
  // confirmed one is no longer current.
  for (const auto& c : cases) EXPECT_EQ(hand_over_target(root, c.program, c.version, rules), std::nullopt) << c.name;
}

}  // namespace
}  // namespace kestro::releases
