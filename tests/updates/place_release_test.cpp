/*
 * Exercises place_release, which unpacks a release ZIP into a folder named after its version under
 * a root, points the link "current" at it and returns the path of the executable through that
 * link. The tests build archives in memory, install them into a temporary root and then read back
 * names, modes, contents and the link's target. They share no state, since each install sequence
 * starts from its own temporary folder. Comparing the full list of names in the root is how they
 * notice anything left behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "shell/facilities/updater_install.hpp"
#include "updates/updates_test_support.hpp"

namespace kestro::shell::facilities {
namespace {

namespace fs = std::filesystem;
using updates::testing::ReleaseZip;
using updates::testing::read_text;

// Uses lstat, so a symbolic link would be looked at itself, not the file it leads to.
std::uint32_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Directory order is unspecified, hence the sort before lists are compared. The iterator also
// yields names that begin with a dot, so a forgotten staging folder or download would show up in
// the result.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PlaceRelease, UnpacksKeepsExecutableBitsAndSwitchesTheLink) {
  kestro::testing::TempFolder tmp;
  const fs::path root = tmp.path() / "releases";
  const std::string zip = ReleaseZip()
                              .add("kestro", "#!/bin/sh\n", 0755)
                              .add("bin/", "", 0755)
                              .add("bin/helper", "helper", 0750)
                              .add("share/data.txt", "data", 0644)
                              .add("share/open.txt", "anyone may write", 0666)
                              .add("bin/privileged", "set-id", 06777)
                              .bytes();
  auto placed = place_release(root, "1.2.0", zip, "kestro");
  ASSERT_TRUE(placed) << placed.error();
  // The returned path runs through the link, not the version folder, so it stays the same when a
  // later release is placed.
  EXPECT_EQ(*placed, root / "current" / "kestro");
  // The link holds the bare folder name, a relative target that is resolved from the root itself.
  EXPECT_EQ(fs::read_symlink(root / "current"), "1.2.0");
  EXPECT_EQ(mode_of(root / "1.2.0" / "kestro") & 0100, 0100u);
  EXPECT_EQ(mode_of(root / "1.2.0" / "bin" / "helper") & 0100, 0100u);
  EXPECT_EQ(mode_of(root / "1.2.0" / "share" / "data.txt") & 0111, 0u);
  // Of the recorded modes only the execute bits count.
  EXPECT_EQ(mode_of(root / "1.2.0" / "bin" / "privileged") & 07022, 0u);
  EXPECT_EQ(mode_of(root / "1.2.0" / "bin" / "privileged") & 0100, 0100u);
  // Recorded as 0666, the file would be writable for group and others; 0666 & 0022 is 0022, and
  // those bits must be gone after unpacking.
  EXPECT_EQ(mode_of(root / "1.2.0" / "share" / "open.txt") & 0022, 0u);
  EXPECT_EQ(read_text(root / "current" / "share" / "data.txt"), "data");
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"1.2.0", "current"}));

  // A later release switches the link; the earlier one stays for a way back.
  ASSERT_TRUE(place_release(root, "1.3.0", ReleaseZip().add("kestro", "#!/bin/sh\n# 1.3\n", 0755).bytes(), "kestro"));
  EXPECT_EQ(fs::read_symlink(root / "current"), "1.3.0");
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"1.2.0", "1.3.0", "current"}));

  // The same version again replaces its folder.
  ASSERT_TRUE(place_release(root, "1.3.0", ReleaseZip().add("kestro", "#!/bin/sh\n# again\n", 0755).bytes(), "kestro"));
  EXPECT_EQ(read_text(root / "1.3.0" / "kestro"), "#!/bin/sh\n# again\n");
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"1.2.0", "1.3.0", "current"}));
}

TEST(PlaceRelease, AFailureLeavesTheInstalledReleaseAsItWas) {
  // Each case must be refused with an error that begins with error_start. The torn archive keeps
  // only its first 40 bytes and so loses the directory that a ZIP file carries at its end. The
  // executable must sit at the top of the archive with an execute bit, so both "kestro" with mode
  // 0644 and "app/kestro" with mode 0755 fail.
  struct Case {
    const char* name;
    std::string version;
    std::string zip;
    const char* error_start;
  } cases[] = {
      {"no ZIP archive", "1.4.0", "not a zip at all", "the release is no readable ZIP archive: "},
      {"a torn archive", "1.4.0", ReleaseZip().add("kestro", "#!/bin/sh\n", 0755).bytes().substr(0, 40),
       "the release is no readable ZIP archive: "},
      {"no executable", "1.4.0", ReleaseZip().add("kestro", "text", 0644).bytes(), "the release holds no executable kestro"},
      {"the executable in a folder", "1.4.0", ReleaseZip().add("app/kestro", "#!/bin/sh\n", 0755).bytes(),
       "the release holds no executable kestro"},
      {"a version that climbs out", "../evil", ReleaseZip().add("kestro", "#!/bin/sh\n", 0755).bytes(),
       "unusable release version"},
      {"a version naming the link", "current", ReleaseZip().add("kestro", "#!/bin/sh\n", 0755).bytes(),
       "unusable release version"},
      {"a hidden version name", ".staging-x", ReleaseZip().add("kestro", "#!/bin/sh\n", 0755).bytes(),
       "unusable release version"},
  };
  for (const auto& c : cases) {
    kestro::testing::TempFolder tmp;
    const fs::path root = tmp.path() / "releases";
    // A good 1.2.0 goes in first, so that the failing call has an installed release and a link it
    // could damage.
    ASSERT_TRUE(place_release(root, "1.2.0", ReleaseZip().add("kestro", "#!/bin/sh\n", 0755).bytes(), "kestro"));
    auto placed = place_release(root, c.version, c.zip, "kestro");
    ASSERT_FALSE(placed) << c.name;
    // Only the start is compared, because the ZIP errors go on with a detail after the colon.
    EXPECT_TRUE(placed.error().starts_with(c.error_start)) << c.name << ": " << placed.error();
    EXPECT_EQ(fs::read_symlink(root / "current"), "1.2.0") << c.name;
    EXPECT_EQ(names_in(root), (std::vector<std::string>{"1.2.0", "current"})) << c.name;
    // Joined to the root, "../evil" would land beside "releases", directly in the temporary
    // folder.
    EXPECT_FALSE(fs::exists(tmp.path() / "evil")) << c.name;
  }
}

TEST(PlaceRelease, LeftoversOfAnInterruptedInstallAreSweptAway) {
  kestro::testing::TempFolder tmp;
  const fs::path root = tmp.path() / "releases";
  // A half-unpacked folder and a partial download, as a broken-off install would leave them; the
  // next successful install has to remove both.
  fs::create_directories(root / ".staging-dead" / "lib");
  std::ofstream(root / ".incoming-dead.zip") << "partial";
  ASSERT_TRUE(place_release(root, "1.2.0", ReleaseZip().add("kestro", "#!/bin/sh\n", 0755).bytes(), "kestro"));
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"1.2.0", "current"}));
}

}  // namespace
}  // namespace kestro::shell::facilities
