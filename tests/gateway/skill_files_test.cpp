/*
 * Checks how skill archives are unpacked and how folder trees are copied. Archives are built in
 * memory with ZipBuilder, written into a TempDir and unpacked, and tree() flattens the result into
 * sorted strings that one comparison can cover. Unpacking makes the target's parent, refuses an
 * archive over a limit, then handles entries in order; a failure stops it there and leaves the
 * earlier entries in place. Copying merges into a destination that already exists.
 */
#include "gateway/skill_files.hpp"
#include "gateway_test_support.hpp"
#include "support/zip_builder.hpp"

using namespace kestro::gateway;
using namespace gateway_test;
using kestro::testing::ZipBuilder;

namespace {

// Every regular file below `root` as "relative/path=content", sorted.
std::vector<std::string> tree(const fs::path& root) {
  // A missing root gives the same empty list as an empty folder, so tests that must tell them
  // apart ask fs::exists as well.
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).generic_string();
    // Folders are listed too, with a trailing slash, so that empty ones show up in a comparison.
    if (e.is_directory()) out.push_back(rel + "/");
    else out.push_back(rel + "=" + read_bytes(e.path()));
  }
  // Directory iteration has no defined order, so the list is sorted before it is compared.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// A name counts by where it leads, not by whether it contains "..": "a/../b.txt" goes down one and
// back up, ending inside as b.txt, while "a/../../up2.txt" ends one level above the target and is
// skipped. Absolute, backslash and drive names are skipped too, and skipping is no error. Of two
// entries with the same name the later one wins.
TEST(ExtractZip, EnclosedNamesOnly) {
  TempDir tmp;
  const fs::path archive = tmp.path() / "a.zip";
  write_bytes(archive, ZipBuilder()
                           .add("a/../b.txt", "b")
                           .add("./a/c.txt", "c")
                           .add("../up.txt", "x")
                           .add("a/../../up2.txt", "x")
                           .add("/abs.txt", "x")
                           .add("\\back.txt", "x")
                           .add("C:drive.txt", "x")
                           .add("C:/drive2.txt", "x")
                           .add("deep/er/file.txt", "d")
                           .add("empty/")
                           .add("twice.txt", "first")
                           .add("twice.txt", "second")
                           .bytes());
  // The target sits one level down in `out`, so an entry that climbed out by one level would
  // appear in the second tree check.
  const fs::path target = tmp.path() / "out" / "x_extract";
  ASSERT_TRUE(extract_zip_to_dir(archive, target).has_value());
  EXPECT_EQ(tree(target), (std::vector<std::string>{"a/", "a/c.txt=c", "b.txt=b", "deep/", "deep/er/",
                                                    "deep/er/file.txt=d", "empty/", "twice.txt=second"}));
  EXPECT_EQ(tree(tmp.path() / "out"), (std::vector<std::string>{"x_extract/", "x_extract/a/", "x_extract/a/c.txt=c",
                                                                "x_extract/b.txt=b", "x_extract/deep/",
                                                                "x_extract/deep/er/", "x_extract/deep/er/file.txt=d",
                                                                "x_extract/empty/", "x_extract/twice.txt=second"}))
      << "nothing lands beside the target";
  for (const char* outside : {"up.txt", "up2.txt", "abs.txt", "back.txt", "drive.txt", "drive2.txt"})
    EXPECT_FALSE(fs::exists(tmp.path() / outside)) << outside;
  EXPECT_FALSE(fs::exists("/abs.txt"));
}

// The parent folder is made before the archive is opened, so it exists even after a failure. The
// target itself appears only once an entry is unpacked, which is why an archive without usable
// entries succeeds and still leaves no target folder.
TEST(ExtractZip, Failures) {
  struct Case {
    const char* name;
    std::optional<std::string> archive;  // none: no file
    std::string prefix;                  // empty: succeeds
    bool target_made;
  } cases[] = {
      {"no entries", ZipBuilder().bytes(), "", false},
      {"only skipped entries", ZipBuilder().add("../x", "1").bytes(), "", false},
      {"missing archive", std::nullopt, "打开 ZIP 文件失败: ", false},
      {"not a ZIP", std::string("<html>404</html>"), "读取 ZIP 文件失败: ", false},
      {"empty file", std::string(), "读取 ZIP 文件失败: ", false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path archive = tmp.path() / "a.zip";
    if (c.archive) write_bytes(archive, *c.archive);
    const fs::path target = tmp.path() / "parent" / "t";
    auto r = extract_zip_to_dir(archive, target);
    if (c.prefix.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(r.error().starts_with(c.prefix)) << c.name << ": " << r.error();
    }
    EXPECT_TRUE(fs::is_directory(target.parent_path())) << c.name << ": the parent is made first";
    EXPECT_EQ(fs::exists(target), c.target_made) << c.name;
  }
}

TEST(ExtractZip, BrokenEntryData) {
  TempDir tmp;
  // The entry data must be findable as plain bytes here. Changing one byte keeps the sizes and the
  // directory of the archive intact, so it opens normally and the damage shows only when bad.txt
  // is read.
  std::string bytes = ZipBuilder().add("good.txt", "fine").add("bad.txt", "original").bytes();
  const auto at = bytes.find("original");
  bytes[at] = 'X';  // the CRC-32 no longer matches
  write_bytes(tmp.path() / "a.zip", bytes);
  auto r = extract_zip_to_dir(tmp.path() / "a.zip", tmp.path() / "t");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("解压文件失败: ")) << r.error();
  EXPECT_EQ(tree(tmp.path() / "t"), (std::vector<std::string>{"good.txt=fine"})) << "no torn file";
}

TEST(ExtractZip, AnEntryOverAnExistingFolderFails) {
  TempDir tmp;
  write_bytes(tmp.path() / "a.zip", ZipBuilder().add("d", "file over a folder").add("z.txt", "z").bytes());
  // The folder `d` is not even empty, so the entry of that name cannot take its place. It comes
  // before z.txt in the archive, which makes z.txt the witness that unpacking stopped.
  fs::create_directories(tmp.path() / "t" / "d" / "inner");
  auto r = extract_zip_to_dir(tmp.path() / "a.zip", tmp.path() / "t");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("创建文件失败: ")) << r.error();
  EXPECT_FALSE(fs::exists(tmp.path() / "t" / "z.txt")) << "later entries are not unpacked";
}

// The copy overwrites files of the same name, keeps files found only in the destination, and
// carries empty folders over.
TEST(CopyDir, Table) {
  TempDir tmp;
  const fs::path src = tmp.path() / "src";
  write_bytes(src / "a.txt", "new a");
  write_bytes(src / "sub" / "deep" / "b.txt", "b");
  fs::create_directories(src / "emptydir");
  const fs::path dst = tmp.path() / "dst" / "nested";
  write_bytes(dst / "a.txt", "old a");
  write_bytes(dst / "keep.txt", "kept");
  ASSERT_TRUE(copy_dir_recursive(src, dst).has_value());
  EXPECT_EQ(tree(dst), (std::vector<std::string>{"a.txt=new a", "emptydir/", "keep.txt=kept", "sub/", "sub/deep/",
                                                 "sub/deep/b.txt=b"}));

  // The destination is made before the source is read, so a missing source fails but still leaves
  // an empty folder behind. Callers that must leave nothing have to remove it.
  auto missing = copy_dir_recursive(tmp.path() / "nope", tmp.path() / "made");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("读取源目录失败: ")) << missing.error();
  EXPECT_TRUE(fs::is_directory(tmp.path() / "made"));

  fs::create_directories(tmp.path() / "empty");
  EXPECT_TRUE(copy_dir_recursive(tmp.path() / "empty", tmp.path() / "empty_copy").has_value());
  EXPECT_TRUE(fs::is_directory(tmp.path() / "empty_copy"));

  // A failure deep down reports that level's text alone.
  write_bytes(tmp.path() / "s2" / "x" / "y" / "z", "file");
  // A folder stands where the file `z` has to go, so the copy fails inside the nested call for
  // `y`.
  fs::create_directories(tmp.path() / "d2" / "x" / "y" / "z" / "blocker");
  auto deep = copy_dir_recursive(tmp.path() / "s2", tmp.path() / "d2");
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(deep.error().starts_with("复制文件失败: ")) << deep.error();
}

// An archive that would unpack past a limit is refused with the unpack
// error prefix before anything lands in the target; the limits default to sizes
// no real skill comes near.
TEST(ExtractZip, ArchivesOverALimitWriteNothing) {
  struct Case {
    const char* name;
    UnpackLimits limits;
    std::string error;  // empty: unpacks
  } cases[] = {
      {"defaults", {}, ""},
      {"too many entries", {.max_entries = 2}, "解压文件失败: the archive holds 3 entries, more than the 2 allowed"},
      {"too many bytes", {.max_total_size = 10}, "解压文件失败: the archive unpacks to 11 bytes, more than the 10 allowed"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path archive = tmp.path() / "s.zip";
    // Three entries, the folder entry included, exceed a limit of 2. The contents are 7 bytes for
    // "# skill" and 4 for "echo", 11 in total, which exceeds a limit of 10.
    write_bytes(archive, ZipBuilder().add("s/SKILL.md", "# skill").add("s/run.sh", "echo", 0755).add("s/x/").bytes());
    const fs::path target = tmp.path() / "s_extract";
    auto r = extract_zip_to_dir(archive, target, c.limits);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_EQ(tree(target), (std::vector<std::string>{"s/", "s/SKILL.md=# skill", "s/run.sh=echo", "s/x/"}));
      EXPECT_EQ(fs::status(target / "s" / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::none)
          << "a skill's recorded modes are not applied";
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(target)) << c.name;
  }
}
