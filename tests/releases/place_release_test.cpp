/*
 * Installs releases into temporary folders and checks the links, the file tree and the state file
 * after each step. An archive built in memory goes to place_release, which unpacks it, runs its
 * program with --version and then points "current" at it, leaving the release on trial.
 * confirm_trial settles the trial for the new version and roll_back_trial for the earlier one, and
 * both go by the token that the install handed out. While a trial is open, another version is
 * turned away. The programs are small shell scripts, so a case chooses an outcome by what its
 * script prints, how it exits or how long it runs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "releases/install.hpp"
#include "releases/installed_releases.hpp"
#include "releases/launch.hpp"
#include "releases/releases_test_support.hpp"
#include "support/test_env.hpp"

namespace kestro::releases {
namespace {

namespace fs = std::filesystem;
using testing::ReleaseZip;
using testing::read_text;

// Uses lstat, so a link would report its own mode and not that of the file it leads to.
std::uint32_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Sorted because directory_iterator promises no order. Hidden names are listed too, so comparing
// the whole list also shows a ".staging-" folder or an ".incoming-" file that was left behind.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A release whose program answers its check run with `said`.
ReleaseZip release_saying(const std::string& said) {
  // The script prints lib/VERSION for --version, so the text alone decides which version the
  // program claims, whatever version the test then passes to place_release.
  return ReleaseZip().add("kestro", testing::release_script, 0755).add("lib/VERSION", said + "\n");
}

// Handing these bytes to place_release under another version makes the mismatch case:
// release_of("1.2.0") placed as 1.4.0 unpacks well and fails in the check run.
std::string release_of(const std::string& version) { return release_saying(version).bytes(); }

using testing::check_limit;

TEST(PlaceRelease, UnpacksProvesAndSwitchesTheLinkKeepingThePrevious) {
  kestro::testing::TempFolder tmp;
  // The folder does not exist yet, so the first install has to create it.
  const fs::path root = tmp.path() / "releases";
  // A mode of 0120777 is the symbolic link type 0120000 with the bits 0777, and the entry's data
  // is then the link's target. "share/lib" leading to "../lib" climbs one level and still ends
  // inside the release.
  const std::string zip = release_saying("1.2.0")
                              .add("bin/", "", 0755)
                              .add("bin/helper", "helper", 0750)
                              .add("share/data.txt", "data", 0644)
                              .add("share/open.txt", "anyone may write", 0666)
                              .add("bin/privileged", "set-id", 06777)
                              .add("lib/libfoo.so.1", "library", 0644)
                              .add("lib/libfoo.so", "libfoo.so.1", 0120777)
                              .add("share/lib", "../lib", 0120777)
                              .bytes();
  auto placed = place_release(root, "1.2.0", zip, "kestro", check_limit);
  ASSERT_TRUE(placed) << placed.error();
  // The path runs through the link and not through the version's folder, so it names whatever
  // release is current.
  EXPECT_EQ(placed->executable, root / "current" / "kestro");
  // The target is a bare folder name, relative to the root, so the link still holds when the whole
  // root is moved or reached by another path.
  EXPECT_EQ(fs::read_symlink(root / "current"), "1.2.0");
  EXPECT_EQ(mode_of(root / "1.2.0" / "kestro") & 0100, 0100u);
  EXPECT_EQ(mode_of(root / "1.2.0" / "bin" / "helper") & 0100, 0100u);
  // The entry was recorded as 0644, without execute bits, and none may be added on unpacking.
  EXPECT_EQ(mode_of(root / "1.2.0" / "share" / "data.txt") & 0111, 0u);
  // Of the recorded modes only the execute bits count.
  EXPECT_EQ(mode_of(root / "1.2.0" / "bin" / "privileged") & 07022, 0u);
  EXPECT_EQ(mode_of(root / "1.2.0" / "bin" / "privileged") & 0100, 0100u);
  // Recorded as 0666, the file would keep 0022, the write bits of group and others, if its mode
  // were taken over as it stands.
  EXPECT_EQ(mode_of(root / "1.2.0" / "share" / "open.txt") & 0022, 0u);
  EXPECT_EQ(read_text(root / "current" / "share" / "data.txt"), "data");
  // Links that stay inside the release are links.
  EXPECT_EQ(fs::read_symlink(root / "1.2.0" / "lib" / "libfoo.so"), "libfoo.so.1");
  // This one read follows three links: "current" to 1.2.0, "share/lib" to "../lib", and
  // "libfoo.so" to "libfoo.so.1", whose content is "library".
  EXPECT_EQ(read_text(root / "current" / "share" / "lib" / "libfoo.so"), "library");
  // A first install has nothing to go back to, so there is no "previous", and no staging folder or
  // archive stays behind.
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"1.2.0", "current", "release-state.json", "release-trial.lock"}));
  // On trial until its first start confirms.
  EXPECT_EQ(confirmed_release(root), std::nullopt);
  // The token in the state file and the one handed to the installer must be the same, since
  // confirming compares the caller's token with the recorded trial.
  ASSERT_EQ(read_release_state(root)->trial->token, placed->trial.token);
  ASSERT_TRUE(confirm_trial(root, placed->trial.token).value());
  EXPECT_EQ(confirmed_release(root), "1.2.0");

  // A later release switches the link; the earlier one is the way back.
  auto later = place_release(root, "1.3.0", release_of("1.3.0"), "kestro", check_limit);
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(fs::read_symlink(root / "current"), "1.3.0");
  // The way back is the release that "current" named just before the switch, here the confirmed
  // 1.2.0.
  EXPECT_EQ(fs::read_symlink(root / "previous"), "1.2.0");

  // What "current" holds is not installed again.
  auto again = place_release(root, "1.3.0", release_of("1.3.0"), "kestro", check_limit);
  ASSERT_FALSE(again);
  // Release 1.3.0 is still on trial here, yet the answer is that it is installed already: for the
  // version "current" names, this comes before the refusal because of an open trial.
  EXPECT_EQ(again.error(), "the installed release is already 1.3.0");
}

// Each case gets a fresh folder with a confirmed 1.2.0. Many cases share the version 1.4.0, so in
// a common folder the refusal recorded by one would decide the next before its archive was looked
// at.
TEST(PlaceRelease, AFailureLeavesTheInstalledReleaseAsItWas) {
  // Imitates the dynamic loader's failure: a message on stderr and exit code 127. Both parts have
  // to turn up in the install's error.
  const std::string cannot_start =
      "#!/bin/sh\necho 'kestro: error while loading shared libraries: libwebkit2gtk-4.1.so.0' >&2\nexit 127\n";
  // The link that goes through another link shows why reading targets as text is not enough. As
  // text, lib/up/../.. comes back to the release's top folder. Followed on disk, lib/up already is
  // that top folder, so the two further steps up end two levels above it.
  struct Case {
    const char* name;
    std::string version;
    std::string zip;
    const char* error_start;
    // True where the archive cannot be read, lacks its program or fails the check run: the version
    // is then recorded as refused. A link that leads outside or an unusable version name fails the
    // install without such a record.
    bool refused;  // not to be installed again
  } cases[] = {
      {"no ZIP archive", "1.4.0", "not a zip at all", "the release is no readable ZIP archive: ", true},
      {"a torn archive", "1.4.0", release_of("1.4.0").substr(0, 40), "the release is no readable ZIP archive: ", true},
      {"no executable", "1.4.0", ReleaseZip().add("kestro", "text", 0644).bytes(), "the release holds no executable kestro",
       true},
      {"the executable in a folder", "1.4.0", ReleaseZip().add("app/kestro", "#!/bin/sh\n", 0755).bytes(),
       "the release holds no executable kestro", true},
      {"a program that cannot start", "1.4.0", ReleaseZip().add("kestro", cannot_start, 0755).bytes(),
       "the new version does not start: exit code 127: kestro: error while loading shared libraries: "
       "libwebkit2gtk-4.1.so.0",
       true},
      {"a program of another version", "1.4.0", release_of("1.2.0"),
       "the new version does not start: it is version \"1.2.0\", not 1.4.0", true},
      {"a link out of the release", "1.4.0", release_saying("1.4.0").add("lib/evil", "../../../evil", 0120777).bytes(),
       "cannot unpack the release: lib/evil: the link to ../../../evil leads outside", false},
      {"a link out through another link", "1.4.0",
       release_saying("1.4.0").add("lib/up", "..", 0120777).add("lib/out", "up/../..", 0120777).bytes(),
       "cannot unpack the release: lib/out: the link to up/../.. leads outside", false},
      {"an absolute link", "1.4.0", release_saying("1.4.0").add("lib/etc", "/etc", 0120777).bytes(),
       "cannot unpack the release: lib/etc: the link to /etc leads outside", false},
      {"a version that climbs out", "../evil", release_of("../evil"), "unusable release version", false},
      {"a version naming the link", "current", release_of("current"), "unusable release version", false},
      {"a version naming the previous link", "previous", release_of("previous"), "unusable release version", false},
      {"a hidden version name", ".staging-x", release_of(".staging-x"), "unusable release version", false},
      {"a version naming the trial's lock", "release-trial.lock", release_of("release-trial.lock"),
       "unusable release version", false},
  };
  for (const auto& c : cases) {
    kestro::testing::TempFolder tmp;
    const fs::path root = tmp.path() / "releases";
    auto first = place_release(root, "1.2.0", release_of("1.2.0"), "kestro", check_limit);
    ASSERT_TRUE(first) << first.error();
    // Without this confirmation every case would end at the open trial of 1.2.0 and never reach
    // the failure it is meant to show.
    ASSERT_TRUE(confirm_trial(root, first->trial.token).value());
    auto placed = place_release(root, c.version, c.zip, "kestro", check_limit);
    ASSERT_FALSE(placed) << c.name;
    // Only the beginning is compared, because some messages go on with details, such as the reason
    // why the archive could not be read.
    EXPECT_TRUE(placed.error().starts_with(c.error_start)) << c.name << ": " << placed.error();
    EXPECT_EQ(fs::read_symlink(root / "current"), "1.2.0") << c.name;
    EXPECT_EQ(confirmed_release(root), "1.2.0") << c.name;
    // There is no "previous" in the list either: the failure has to come before any link is
    // switched, and whatever was unpacked has to be gone.
    EXPECT_EQ(names_in(root), (std::vector<std::string>{"1.2.0", "current", "release-state.json", "release-trial.lock"})) << c.name;
    // Two of the cases aim at this very path. The version "../evil" leads there from the root, and
    // "../../../evil" does so from the lib folder of a release below the root.
    EXPECT_FALSE(fs::exists(tmp.path() / "evil")) << c.name;
    EXPECT_EQ(already_settled(root, c.version).has_value(), c.refused) << c.name;
  }
}

// The script ignores --version and sleeps for 600 seconds, so only the limit of 300 ms can end the
// check run. The error names the limit that was passed in.
TEST(PlaceRelease, TheCheckRunIsBounded) {
  kestro::testing::TempFolder tmp;
  const fs::path root = tmp.path() / "releases";
  // Its child keeps the output open too: the limit holds for the whole group.
  const std::string hangs = "#!/bin/sh\nsleep 600 &\nsleep 600\n";
  auto placed = place_release(root, "1.4.0", ReleaseZip().add("kestro", hangs, 0755).bytes(), "kestro",
                              std::chrono::milliseconds(300));
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(), "the new version does not start: its check run did not end within 300 ms");
  // The check run comes before the switch, so a program that fails it never becomes current.
  EXPECT_FALSE(fs::exists(root / "current"));
}

// Two checks of one process may both install: neither may sweep away what
// the other unpacks, nor install over a release nobody has confirmed yet
// (it would become the way back).
TEST(PlaceRelease, OneInstallAtATimeAndNoneOverAReleaseOnTrial) {
  kestro::testing::TempFolder tmp;
  const fs::path root = tmp.path() / "releases";
  // Leaves no trial open and no trial lock held, so the refusals below can only come from the
  // install lock or from the trial this test opens itself.
  testing::install_confirmed(root, "1.2.0");
  const std::vector<std::string> confirmed{"1.2.0", "current", "release-state.json", "release-trial.lock"};
  {
    // Stands for a second install within this same process and holds the lock until the end of the
    // block, so the lock has to exclude callers of one process from each other as well.
    auto other = InstallLock::take(root);
    ASSERT_TRUE(other) << other.error();
    EXPECT_TRUE(release_install_under_way());
    // Plays the half-unpacked release of the other install. The refused call must return before it
    // cleans up, or this folder would be gone.
    fs::create_directories(root / ".staging-other");
    auto placed = place_release(root, "1.3.0", release_of("1.3.0"), "kestro", check_limit);
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error(), "another install is under way");
    EXPECT_TRUE(fs::exists(root / ".staging-other"));
    fs::remove(root / ".staging-other");
    EXPECT_EQ(names_in(root), confirmed);
    // Being busy says nothing about the version, so nothing is recorded against 1.3.0 and the same
    // version can be placed right after the block.
    EXPECT_EQ(already_settled(root, "1.3.0"), std::nullopt);
  }
  EXPECT_FALSE(release_install_under_way());

  auto trial = place_release(root, "1.3.0", release_of("1.3.0"), "kestro", check_limit);
  ASSERT_TRUE(trial) << trial.error();
  auto over = place_release(root, "1.4.0", release_of("1.4.0"), "kestro", check_limit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "release 1.3.0 is on trial and not confirmed yet");
  // Had 1.4.0 been let in, "previous" would now name the unconfirmed 1.3.0 and the proven 1.2.0
  // would be lost as the way back.
  EXPECT_EQ(fs::read_symlink(root / "current"), "1.3.0");
  EXPECT_EQ(fs::read_symlink(root / "previous"), "1.2.0");
  // The refused install must not touch the trial's token, as the first start of 1.3.0 still needs
  // it to confirm.
  EXPECT_EQ(read_release_state(root)->trial->token, trial->trial.token);
  EXPECT_EQ(already_settled(root, "1.4.0"), std::nullopt);

  // Once its first start has confirmed it, the next release may follow.
  ASSERT_TRUE(confirm_trial(root, trial->trial.token).value());
  trial->lock.release();
  auto next = place_release(root, "1.4.0", release_of("1.4.0"), "kestro", check_limit);
  ASSERT_TRUE(next) << next.error();
  // The way back moves along by one: 1.3.0 is confirmed by now, so it takes the place of 1.2.0.
  EXPECT_EQ(fs::read_symlink(root / "previous"), "1.3.0");

  // The lock is the root's wherever it leads: a data folder moved elsewhere
  // and linked back still installs.
  fs::create_directory(tmp.path() / "moved");
  fs::create_directory_symlink(tmp.path() / "moved", tmp.path() / "linked");
  // The open trial of 1.4.0 in the other root does not stand in the way, as each root has its own
  // state file.
  auto linked = place_release(tmp.path() / "linked", "1.2.0", release_of("1.2.0"), "kestro", check_limit);
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(fs::read_symlink(tmp.path() / "moved" / "current"), "1.2.0");
}

// Here the trial is undone by a direct call, which has to move the link back, refuse the version
// and leave the earlier release confirmed, without confirming that one a second time.
TEST(ReleaseTrial, AStartThatNeverConfirmedGoesBackAndIsNotInstalledAgain) {
  kestro::testing::TempFolder tmp;
  const fs::path root = tmp.path() / "releases";
  auto first = place_release(root, "1.2.0", release_of("1.2.0"), "kestro", check_limit);
  ASSERT_TRUE(first && confirm_trial(root, first->trial.token).value());
  auto second = place_release(root, "1.3.0", release_of("1.3.0"), "kestro", check_limit);
  ASSERT_TRUE(second) << second.error();

  // Another trial's token undoes nothing.
  EXPECT_FALSE(roll_back_trial(root, ReleaseTrial{"1.3.0", "1.2.0", "someone-else"}).value());
  EXPECT_EQ(fs::read_symlink(root / "current"), "1.3.0");
  // The value tells whether something was undone: false above for a foreign token, true here for
  // the trial's own.
  EXPECT_TRUE(roll_back_trial(root, second->trial).value());
  EXPECT_EQ(fs::read_symlink(root / "current"), "1.2.0");
  EXPECT_EQ(confirmed_release(root), "1.2.0");
  EXPECT_EQ(already_settled(root, "1.3.0"), "release 1.3.0 failed before and is not installed again");
  // The refusal holds for place_release too and not only for callers that ask already_settled
  // first.
  EXPECT_FALSE(place_release(root, "1.3.0", release_of("1.3.0"), "kestro", check_limit));
  // Another version may be tried.
  EXPECT_EQ(already_settled(root, "1.3.1"), std::nullopt);

  // The next start sweeps what is neither current nor previous, and what
  // interrupted installs left.
  fs::create_directories(root / ".staging-dead" / "lib");
  std::ofstream(root / ".incoming-dead.zip") << "partial";
  // The program path lies outside the root, as for a copy started from a build folder, so it gives
  // no release folder a reason to stay.
  sweep_releases(root, tmp.path() / "build" / "kestro");
  // The folder of the refused 1.3.0 is gone along with the leftovers, and there is no "previous"
  // any more.
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"1.2.0", "current", "release-state.json", "release-trial.lock"}));
}

// Each program passes the check run, so the outcome depends only on what it does when it is really
// started: confirm, end early, hang, spoil the state file, or find its trial undone.
TEST(ReleaseTrial, TheInstallerWaitsForTheFirstStartAndUndoesOneThatDoesNotConfirm) {
  // Common beginning of the failing programs. It answers --version with 1.3.0 and exits, and the
  // lines added after it run only on the real start.
  const std::string answers = "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 1.3.0; exit 0; fi\n";
  struct Case {
    const char* name;
    std::string program;
    LaunchOutcome outcome;
    const char* current;
  } cases[] = {
      {"it confirms", testing::release_script, LaunchOutcome::confirmed, "1.3.0"},
      {"it ends first", answers + "exit 3\n", LaunchOutcome::rolled_back, "1.2.0"},
      {"it never confirms", answers + "exec sleep 600\n", LaunchOutcome::rolled_back, "1.2.0"},
      // Nothing readable is no confirmation.
      {"it leaves a state that cannot be read",
       answers + "printf '{\"trial\": [' > \"$(dirname \"$0\")/../release-state.json\"\nexec sleep 600\n",
       LaunchOutcome::rolled_back, "1.2.0"},
      // Another start took the single-instance claim first and undid the
      // trial, as any start does that finds one; this one then ends.
      {"another start undid it",
       answers + "cd \"$(dirname \"$0\")/..\" && ln -s 1.2.0 .back && mv -T .back current && "
                 "printf '{\"refused\":\"1.3.0\"}' > .state && mv .state release-state.json\n",
       LaunchOutcome::rolled_back, "1.2.0"},
  };
  for (const auto& c : cases) {
    kestro::testing::TempFolder tmp;
    const fs::path root = tmp.path() / "releases";
    auto first = place_release(root, "1.2.0", release_of("1.2.0"), "kestro", check_limit);
    ASSERT_TRUE(first && confirm_trial(root, first->trial.token).value()) << c.name;
    // The started release inherits the environment, so the marker's path has to be set before the
    // launch.
    testing::set_marker_env(tmp.path() / "started");
    auto placed = place_release(
        root, "1.3.0", ReleaseZip().add("kestro", c.program, 0755).add("lib/VERSION", "1.3.0\n").bytes(), "kestro",
        check_limit);
    ASSERT_TRUE(placed) << c.name << ": " << placed.error();
    // Made after the install, so it holds only the lines written from the launch on.
    testing::LogCapture log;
    // The lock moves into the launch, which holds the trial from here on, while the executable's
    // path is copied and still serves below. A release that confirms gets 30 seconds for slow
    // machines. The others get 500 ms, because a program that never confirms uses up the whole
    // wait.
    const auto outcome =
        launch_release(ReleaseLaunch{root, placed->executable, placed->trial, std::move(placed->lock)}, {},
                       std::chrono::milliseconds(c.outcome == LaunchOutcome::confirmed ? 30'000 : 500));
    EXPECT_EQ(outcome, c.outcome) << c.name;
    if (c.outcome == LaunchOutcome::confirmed) {
      // The script confirms first and writes the marker afterwards, so the launch may return
      // before the file is there. Waiting also keeps the temporary folder until the script has
      // written to it.
      EXPECT_TRUE(testing::wait_for_file(tmp.path() / "started"));
    }
    EXPECT_EQ(fs::read_symlink(root / "current"), c.current) << c.name;
    // Version 1.3.0 is settled either way: as the installed release when it confirmed, as a
    // refused one when it was rolled back.
    EXPECT_EQ(already_settled(root, "1.3.0").has_value(), true) << c.name;
    // Both sides are truth values, so the line must appear after a confirmed start and must be
    // absent after a rollback.
    EXPECT_EQ(log.has("I [更新] 已启动新版本: " + placed->executable.string()), c.outcome == LaunchOutcome::confirmed)
        << c.name;
  }
}

// What it said is unknown: never "nothing on trial", and kept for a look
// when the state is written anew.
TEST(ReleaseTrial, AnUnreadableStateFileIsKeptAsideAndNeverReadAsConfirmed) {
  kestro::testing::TempFolder tmp;
  const fs::path root = tmp.path() / "releases";
  testing::install_confirmed(root, "1.2.0");
  // In turn: JSON cut short, a list in place of an object, a trial that is no object, and a trial
  // that names a version but has no token.
  for (const char* unreadable : {"{\"trial\": [", "[]", "{\"trial\": 5}", "{\"trial\": {\"version\": \"1.2.0\"}}"}) {
    std::ofstream(root / release_state_file) << unreadable;
    EXPECT_FALSE(read_release_state(root)) << unreadable;
    EXPECT_EQ(confirmed_release(root), std::nullopt) << unreadable;
    // An unreadable state is an error and not a plain false, which would mean that the token fits
    // no open trial.
    EXPECT_FALSE(confirm_trial(root, "any")) << unreadable;
  }
  testing::LogCapture log;
  auto placed = place_release(root, "1.3.0", release_of("1.3.0"), "kestro", check_limit);
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(read_release_state(root)->trial->version, "1.3.0");
  // The file set aside holds exactly what the last turn of the loop wrote, while the state file
  // already describes the trial of 1.3.0.
  EXPECT_EQ(testing::read_text(root / unreadable_state_file), "{\"trial\": {\"version\": \"1.2.0\"}}");
  EXPECT_TRUE(log.has_prefix("W [更新] 安装状态无法读取，已移至 " + (root / unreadable_state_file).string()));
}

// A kill (here: a "previous" that cannot be removed) after "current" went
// back: the version is refused already, and no start confirms it meanwhile.
TEST(ReleaseTrial, ARollBackCutShortHasRefusedTheVersionAlready) {
  kestro::testing::TempFolder tmp;
  const fs::path root = tmp.path() / "releases";
  testing::install_confirmed(root, "1.2.0");
  auto second = place_release(root, "1.3.0", release_of("1.3.0"), "kestro", check_limit);
  ASSERT_TRUE(second) << second.error();
  // A folder in place of the link makes the rollback fail at that step. The checks below show what
  // must be done by then: the version refused and "current" moved back.
  fs::remove(root / "previous");
  fs::create_directory(root / "previous");
  EXPECT_FALSE(roll_back_trial(root, second->trial));
  EXPECT_EQ(fs::read_symlink(root / "current"), "1.2.0");
  EXPECT_EQ(already_settled(root, "1.3.0"), "release 1.3.0 failed before and is not installed again");
  // The token was valid until the rollback began. It must confirm nothing now, or a late first
  // start would approve a version that is already refused.
  EXPECT_FALSE(confirm_trial(root, second->trial.token).value());
}

}  // namespace
}  // namespace kestro::releases
