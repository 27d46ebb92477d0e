/*
 * Builds folders of releases in a temporary root and checks how the links current and previous are
 * read, what sweep_releases deletes, and that a version whose folder vanished can be placed again.
 * The tree on disk is the state the calls share: put lays it out, linked_release,
 * confirmed_release and already_settled read it, and the sweep changes it, so the queries come
 * first where a test has both.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "releases/install.hpp"
#include "releases/installed_releases.hpp"
#include "releases/releases_test_support.hpp"
#include "support/test_env.hpp"

namespace kestro::releases {
namespace {

namespace fs = std::filesystem;

using testing::check_limit;
using testing::release_archive;

void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// "current" spelled as a backup tool, a packager or a user may write it: what
// counts is the folder it leads to, and only a folder directly in the root.
TEST(InstalledReleases, CurrentIsWhereItsLinkLeadsHoweverItIsSpelled) {
  kestro::testing::TempFolder tmp;
  const fs::path root = tmp.path() / "releases";
  const fs::path outside = tmp.path() / "elsewhere";
  fs::create_directory_symlink("releases", tmp.path() / "linked-releases");
  struct Case {
    const char* name;
    std::string target;
    std::optional<std::string> release;  // what it holds
    // Not the same as release being set: for 1.2.0/lib the link holds no release, yet the sweep
    // must not delete the folder it leads into.
    bool keeps_1_2_0;                    // the sweep leaves the folder it leads into
  } cases[] = {
      {"plain", "1.2.0", "1.2.0", true},
      {"with ./", "./1.2.0", "1.2.0", true},
      {"with a trailing /", "1.2.0/", "1.2.0", true},
      {"absolute", (root / "1.2.0").string(), "1.2.0", true},
      {"absolute through a linked folder", (tmp.path() / "linked-releases" / "1.2.0").string(), "1.2.0", true},
      {"out and back in", "../releases/./1.2.0", "1.2.0", true},
      {"a folder inside a release", "1.2.0/lib", std::nullopt, true},
      {"out of the root", (outside / "1.2.0").string(), std::nullopt, false},
      {"out of the root, relative", "../elsewhere/1.2.0", std::nullopt, false},
      {"to a version whose folder is gone", "1.4.0", std::nullopt, false},
      {"to itself", "current", std::nullopt, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    fs::remove_all(outside);
    for (const char* version : {"1.2.0", "1.1.0", "0.9.0"}) put(root / version / "kestro", version);
    put(root / "1.2.0" / "lib" / "libfoo.so", "library");
    put(outside / "1.2.0" / "kestro", "not ours");
    fs::create_directory_symlink(c.target, root / "current");
    // previous is the same in each case, and oddly spelled too. It is what saves 1.1.0 from the
    // sweep, while 0.9.0 has no link and goes.
    fs::create_directory_symlink("./1.1.0/", root / "previous");
    EXPECT_EQ(linked_release(root, current_release_link), c.release) << c.name;
    EXPECT_EQ(linked_release(root, previous_release_link), "1.1.0") << c.name;
    EXPECT_EQ(confirmed_release(root), c.release) << c.name;
    EXPECT_EQ(already_settled(root, "1.2.0").has_value(), c.release.has_value()) << c.name;

    // The program path lies outside the root, so here the links alone decide which versions stay.
    sweep_releases(root, tmp.path() / "build" / "kestro");
    EXPECT_EQ(fs::exists(root / "1.2.0" / "lib" / "libfoo.so"), c.keeps_1_2_0) << c.name;
    EXPECT_TRUE(fs::exists(root / "1.1.0" / "kestro")) << c.name;
    EXPECT_FALSE(fs::exists(root / "0.9.0")) << c.name;
    // A link out of the root is never followed.
    EXPECT_TRUE(fs::exists(outside / "1.2.0" / "kestro")) << c.name;
    // is_symlink looks at the link itself, so this holds for a dangling link and for the one that
    // leads to itself.
    EXPECT_TRUE(fs::is_symlink(root / "current")) << c.name;
  }
}

TEST(InstalledReleases, TheSweepLeavesWhatItCannotPlaceAndTheFolderThisProcessRunsFrom) {
  kestro::testing::TempFolder tmp;
  const fs::path root = tmp.path() / "releases";
  put(root / "current" / "kestro", "a real folder where a link belongs");
  put(root / "previous" / "kestro", "another");
  put(root / "1.3.0" / "kestro", "this process");
  put(root / "1.2.0" / "kestro", "nobody's");
  put(root / ".staging-dead" / "kestro", "interrupted");
  put(root / release_state_file, "{}");
  testing::LogCapture log;
  // No link leads to 1.3.0; it stays because the program path given here is inside it. 1.2.0 and
  // the interrupted staging folder have neither and go.
  sweep_releases(root, root / "1.3.0" / "kestro");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename().string());
  // directory_iterator promises no order, so the names are sorted before they are compared with a
  // list in sorted order.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"1.3.0", "current", "previous", release_state_file}));
  EXPECT_TRUE(log.has("W [更新] " + (root / "current").string() + " 是目录而不是链接，无法判断，保留"));
}

// Its folder removed by hand or by a clean-up: nothing is installed there, so
// the version may come again, and no start hands over to it.
TEST(InstalledReleases, ADanglingCurrentHoldsNoRelease) {
  kestro::testing::TempFolder tmp;
  const fs::path root = tmp.path() / "releases";
  testing::install_confirmed(root, "1.2.0");
  // The link stays behind and now leads nowhere, so the three queries below must look for the
  // folder and not just read the link's text.
  fs::remove_all(root / "1.2.0");
  EXPECT_EQ(linked_release(root, current_release_link), std::nullopt);
  EXPECT_EQ(confirmed_release(root), std::nullopt);
  EXPECT_EQ(already_settled(root, "1.2.0"), std::nullopt);
  auto again = place_release(root, "1.2.0", release_archive("1.2.0"), "kestro", check_limit);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(linked_release(root, current_release_link), "1.2.0");
  EXPECT_TRUE(fs::exists(root / "current" / "kestro"));
}

}  // namespace
}  // namespace kestro::releases
