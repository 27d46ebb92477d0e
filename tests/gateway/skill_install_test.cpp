/*
 * Runs skill installation from end to end against a local fake download server. The check reads
 * the workspace from the user's configuration, makes its `skills` folder, skips skills already
 * there, and for the others downloads an archive, unpacks it, stages a copy and swaps that into
 * place. The SkillInstall fixture supplies the profile, a private temporary folder and a helper
 * that looks for leftovers. One skill's failure is only counted in the summary, while a problem
 * with the configuration or the workspace fails the whole call. The last test joins installation
 * with the edits that switch a skill on.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>


#include "fakes/fake_download_server.hpp"
#include "gateway/download_address.hpp"
#include "gateway/skill_download.hpp"
#include "gateway/skill_install.hpp"
#include "gateway_test_support.hpp"
#include "support/run_task.hpp"
#include "support/scarcity.hpp"
#include "support/zip_builder.hpp"

using namespace kestro::gateway;
using namespace gateway_test;
using kestro::testing::ZipBuilder;
using kestro::core::SkillInfo;
using kestro::fakes::FakeDownloadServer;
using kestro::fakes::FakeFile;
using kestro::fakes::skill_archive_route;
using kestro::testing::run_task;

namespace {

FakeFile zip(const ZipBuilder& b) { return FakeFile{200, b.bytes(), "application/zip", ""}; }

std::string skill_zip(const std::string& id, const std::string& marker = "# skill") {
  return ZipBuilder().add(id + "/SKILL.md", marker).add(id + "/tools/run.sh", "echo").bytes();
}

// A profile whose gateway configuration names a workspace, a private
// temporary folder, and a fake download server that KESTRO_DOWNLOAD_BASE
// points at.
class SkillInstall : public ::testing::Test {
 protected:
  // Declared first because the members below are initialised from it; members are destroyed in
  // reverse order, so the app goes before the folders it uses.
  GatewayFolders folders;
  // Temporary files land inside the profile, where expect_no_leftovers can demand an empty folder
  // without seeing those of other processes. The folder itself is made in SetUp.
  ScopedEnv tmpdir{"TMPDIR", (folders.root() / "tmp").string()};
  TestApp test_app{folders};
  kestro::shell::App& app = test_app.app();
  fs::path workspace = folders.root() / "ws";

  void SetUp() override {
    fs::create_directories(folders.root() / "tmp");
    // The workspace is only named here, not created, so an installation has to make it.
    folders.write_user(Json{{"agents", {{"workspace", workspace.string()}}}}.dump());
  }

  fs::path skill(const std::string& id) { return workspace / "skills" / id; }

  // Nothing of an installation stays behind: no temporary or staging folder.
  void expect_no_leftovers(const std::string& context) {
    for (const auto& e : fs::directory_iterator(folders.root() / "tmp")) ADD_FAILURE() << context << ": " << e.path();
    if (!fs::exists(workspace / "skills")) return;
    for (const auto& e : fs::directory_iterator(workspace))
      EXPECT_FALSE(e.path().filename().string().starts_with(".skills-staging-")) << context << ": " << e.path();
    // A dot at the start of a name marks a leftover here, so this helper does not suit a test that
    // installs ids such as "..a" or "...".
    for (const auto& e : fs::directory_iterator(workspace / "skills")) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << context << ": " << e.path();
    }
  }

  // Runs the check to its end on the app's runtime. The infos pair an id with an optional download
  // address; an id without an entry falls back to the default address under the base.
  std::expected<std::string, std::string> check(std::vector<std::string> ids, std::vector<SkillInfo> infos = {}) {
    return run_task(app.runtime(), check_and_install_enabled_skills(app.runtime(), std::move(ids), std::move(infos)));
  }
};

}  // namespace

// Covers the three outcomes in one call: `fresh` comes from the default address, `present` is
// skipped because its SKILL.md exists, and `gone` has an address of its own that answers 404. The
// failure of `gone` does not undo or hide the others, and the skipped skill gets no progress line
// on stderr.
TEST_F(SkillInstall, PresentInstalledAndFailedAreCounted) {
  FakeDownloadServer server({{skill_archive_route("fresh"), zip(ZipBuilder().add("fresh/SKILL.md", "new"))},
                             {"/other/missing.zip", FakeFile{404, "not here", "text/plain", ""}}});
  ScopedEnv base(download_base_env, server.base_url());
  write_bytes(skill("present") / "SKILL.md", "old");

  testing::internal::CaptureStderr();
  auto r = check({"fresh", "present", "gone"}, {{"gone", server.base_url() + "/other/missing.zip"}});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "技能检查完成：已安装 1 个，跳过 1 个，失败 1 个");
  EXPECT_EQ(err,
            "技能 fresh 的工作空间目录不存在，开始下载安装...\n技能 fresh 下载安装成功\n"
            "技能 gone 的工作空间目录不存在，开始下载安装...\n"
            "下载安装技能 gone 失败: 下载失败，HTTP 状态码: 404 Not Found\n");
  EXPECT_EQ(read_bytes(skill("fresh") / "SKILL.md"), "new");
  EXPECT_EQ(read_bytes(skill("present") / "SKILL.md"), "old");
  EXPECT_FALSE(fs::exists(skill("gone")));
  // A skipped skill costs no request at all.
  EXPECT_EQ(server.hits(skill_archive_route("present")), 0u);
  expect_no_leftovers("after a mixed run");
}

// Under umask 000 the skills folder and every folder of an installed skill
// (the gateway runs its tools) are the user's alone.
TEST_F(SkillInstall, TheFoldersOfAnInstalledSkillArePrivateUnderUmask000) {
  FakeDownloadServer server({{skill_archive_route("fresh"), zip(ZipBuilder()
                                                                    .add("fresh/SKILL.md", "new")
                                                                    .add("fresh/tools/deep/run.sh", "echo"))}});
  ScopedEnv base(download_base_env, server.base_url());
  // The umask belongs to the whole process, so it is put back before the first assertion that
  // could return early. With 000, a folder created with default modes would come out as 0777 and
  // fail the check below.
  const mode_t saved = ::umask(000);
  testing::internal::CaptureStderr();
  auto r = check({"fresh"});
  testing::internal::GetCapturedStderr();
  ::umask(saved);
  ASSERT_TRUE(r.has_value()) << r.error();
  for (const fs::path& folder : {workspace, workspace / "skills", skill("fresh"), skill("fresh") / "tools",
                                 skill("fresh") / "tools" / "deep"}) {
    struct stat st {};
    // Using lstat means a symbolic link in place of a folder would be judged itself and not
    // through its target. The mask 07777 takes in the setuid, setgid and sticky bits as well.
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
}

// A top folder named like the id is stripped, and other layouts are copied as they stand, so
// "other/SKILL.md" stays one level down inside the skill's folder. An archive without entries
// unpacks without error but creates no folder, so the failure comes only when the copy finds no
// source. A plain file named like the id cannot be read as a folder either.
TEST_F(SkillInstall, ArchiveShapes) {
  struct Case {
    const char* name;
    std::string archive;
    std::string error_prefix;  // empty: installs
    std::vector<std::string> files;  // below the skill folder
  } cases[] = {
      {"top folder named like the id", skill_zip("s"), "", {"SKILL.md", "tools/run.sh"}},
      {"files at the top", ZipBuilder().add("SKILL.md", "m").add("lib/x.py", "x").bytes(), "", {"SKILL.md", "lib/x.py"}},
      {"top folder of another name", ZipBuilder().add("other/SKILL.md", "m").bytes(), "", {"other/SKILL.md"}},
      {"traversal names are skipped",
       ZipBuilder().add("s/SKILL.md", "m").add("../../../escape.txt", "x").add("s/../../up.txt", "x").add("/abs", "x").bytes(),
       "", {"SKILL.md"}},
      {"not a ZIP", "<html>oops</html>", "读取 ZIP 文件失败: ", {}},
      {"no entries", ZipBuilder().bytes(), "读取源目录失败: ", {}},
      {"a file named like the id", ZipBuilder().add("s", "just a file").bytes(), "读取源目录失败: ", {}},
  };
  for (const auto& c : cases) {
    FakeDownloadServer server({{skill_archive_route("s"), FakeFile{200, c.archive, "application/zip", ""}}});
    ScopedEnv base(download_base_env, server.base_url());
    // Without this the skill installed by an earlier row would be found and skipped.
    fs::remove_all(workspace);
    auto r = check({"s"});
    // Even the broken archives give a result with a value, because a failed skill is part of the
    // count.
    ASSERT_TRUE(r.has_value()) << c.name;
    if (c.error_prefix.empty()) {
      EXPECT_EQ(*r, "技能检查完成：已安装 1 个，跳过 0 个，失败 0 个") << c.name;
      std::vector<std::string> files;
      for (const auto& e : fs::recursive_directory_iterator(skill("s")))
        if (e.is_regular_file()) files.push_back(fs::relative(e.path(), skill("s")).generic_string());
      std::sort(files.begin(), files.end());
      EXPECT_EQ(files, c.files) << c.name;
    } else {
      EXPECT_EQ(*r, "技能检查完成：已安装 0 个，跳过 0 个，失败 1 个") << c.name;
      EXPECT_FALSE(fs::exists(skill("s"))) << c.name << ": no half-made skill folder";
    }
    for (const auto& e : fs::recursive_directory_iterator(folders.root()))
      EXPECT_NE(e.path().filename(), "escape.txt") << c.name;
    EXPECT_FALSE(fs::exists(folders.root() / "up.txt")) << c.name;
    expect_no_leftovers(c.name);
  }
}

// The new version is prepared completely before the old folder is given up, so a failed download,
// a failed unpack and a failed copy all leave the old content in place.
TEST_F(SkillInstall, AnInstalledSkillIsReplacedOnlyByACompleteCopy) {
  struct Case {
    const char* name;
    FakeFile answer;
    bool replaced;
  } cases[] = {
      {"a good archive replaces the folder whole", zip(ZipBuilder().add("s/SKILL.md", "v2").add("s/new.txt", "n")), true},
      {"a 404 keeps the old folder", FakeFile{404, "", "text/plain", ""}, false},
      {"a body that is not a ZIP keeps the old folder", FakeFile{200, "garbage", "application/zip", ""}, false},
      {"a copy that fails keeps the old folder", zip(ZipBuilder().add("s", "a file")), false},
  };
  for (const auto& c : cases) {
    FakeDownloadServer server({{skill_archive_route("s"), c.answer}});
    fs::remove_all(skill("s"));
    write_bytes(skill("s") / "old.txt", "v1");  // no SKILL.md: counts as not installed
    // install_skill is called directly with its address, so neither the check for an existing
    // skill nor the download base plays a part.
    auto r = run_task(app.runtime(), install_skill(app.runtime(), "s", server.base_url() + skill_archive_route("s"), workspace));
    EXPECT_EQ(r.has_value(), c.replaced) << c.name;
    if (c.replaced) {
      // The folder is swapped, not merged: copy_dir_recursive alone would have kept old.txt, as it
      // keeps files found only in the destination.
      EXPECT_FALSE(fs::exists(skill("s") / "old.txt")) << c.name;
      EXPECT_EQ(read_bytes(skill("s") / "SKILL.md"), "v2") << c.name;
    } else {
      EXPECT_EQ(read_bytes(skill("s") / "old.txt"), "v1") << c.name;
      EXPECT_FALSE(fs::exists(skill("s") / "SKILL.md")) << c.name;
    }
    expect_no_leftovers(c.name);
  }
}

// Installs killed half-way left staging folders (earlier versions inside
// `skills`, where the gateway sees them as skills); the next install removes
// them, but not the one a running install holds.
TEST_F(SkillInstall, StagingLeftoversOfKilledInstallsAreRemoved) {
  FakeDownloadServer server({{skill_archive_route("s"), zip(ZipBuilder().add("s/SKILL.md", "m"))}});
  ScopedEnv base(download_base_env, server.base_url());
  const fs::path left[] = {workspace / ".skills-staging-a1B2c3", workspace / "skills" / ".kestro-staging-x9Y8z7"};
  for (const auto& p : left) write_bytes(p / "half" / "SKILL.md", "half-copied");
  const fs::path busy = workspace / ".skills-staging-busy01";
  write_bytes(busy / "s" / "SKILL.md", "being copied");
  // The lock is what marks a staging folder as in use. flock belongs to the open file description,
  // so the installer's own open of the same folder conflicts with this one even though both are in
  // one process. The descriptor must stay open until the check has finished.
  const int held = ::open(busy.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const fs::path user_file = workspace / ".skills-staging-notes.txt.bak";  // not of the pattern
  write_bytes(user_file, "mine");

  testing::internal::CaptureStderr();
  auto r = check({"s"});
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "技能检查完成：已安装 1 个，跳过 0 个，失败 0 个");
  for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(busy / "s" / "SKILL.md")) << "a live install's staging stays";
  EXPECT_TRUE(fs::exists(user_file));
  ::close(held);
  // Both survivors carry the staging prefix, so they have to go before expect_no_leftovers looks
  // at the workspace.
  fs::remove_all(busy);
  fs::remove(user_file);
  expect_no_leftovers("after the clean-up");
}

// The workspace's `skills` folder is a link onto another disk: the copy is
// staged on that disk, so the swap is a rename there, whether the link
// points at a folder on it or at the mount point itself. The skill it
// replaces goes, and no staging folder stays on either disk.
TEST_F(SkillInstall, ASkillsFolderLinkedOntoAnotherDiskTakesTheSkill) {
  // TMPDIR is moved to the profile root only while the small disk is created, so its mount point
  // does not sit in `tmp`, which must end up empty. The variable is restored when the lambda
  // returns, and the unique_ptr lets the disk outlive it.
  auto other_disk = [&] {
    ScopedEnv outside_the_temporary_folder("TMPDIR", folders.root().string());
    return std::make_unique<kestro::testing::SmallTmpfs>();
  }();
  const auto& disk = *other_disk;
  if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
  FakeDownloadServer server({{skill_archive_route("s"), zip(ZipBuilder().add("s/SKILL.md", "v2"))}});
  struct Case {
    const char* name;
    fs::path target;
  } cases[] = {
      {"a folder on the other disk", disk.root() / "skills"},
      {"the other disk's mount point", disk.root()},
  };
  for (const auto& c : cases) {
    // On the second pass `skills` is a link, and remove_all deletes the link without following it.
    // The disk is therefore emptied separately, entry by entry, since its root is a mount point
    // and has to stay.
    fs::remove_all(workspace / "skills");
    for (const auto& e : fs::directory_iterator(disk.root())) fs::remove_all(e.path());
    fs::create_directories(workspace);
    write_bytes(c.target / "s" / "old.txt", "v1");
    fs::create_directory_symlink(c.target, workspace / "skills");

    auto r = run_task(app.runtime(), install_skill(app.runtime(), "s", server.base_url() + skill_archive_route("s"), workspace));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    // The swap must replace the skill behind the link, not the link itself. A rename cannot cross
    // file systems, so the staged copy has to be on the same disk as the target.
    EXPECT_TRUE(fs::is_symlink(workspace / "skills")) << c.name;
    EXPECT_EQ(read_bytes(c.target / "s" / "SKILL.md"), "v2") << c.name;
    EXPECT_FALSE(fs::exists(c.target / "s" / "old.txt")) << c.name;
    for (const auto& e : fs::directory_iterator(disk.root()))
      EXPECT_FALSE(e.path().filename().string().starts_with(".skills-staging-")) << c.name << ": " << e.path();
    expect_no_leftovers(c.name);
  }
}

// An id becomes a folder name below `skills`, so an empty one, "." or ".." would name `skills`
// itself or its parent. Such ids are refused one by one and counted as failed, before a request is
// sent or a folder is made for them.
TEST_F(SkillInstall, IdsThatAreNotPlainFolderNamesAreRefused) {
  FakeDownloadServer server(std::map<std::string, FakeFile>{});
  ScopedEnv base(download_base_env, server.base_url());
  // The explicit length keeps the zero byte inside the string; without it the id would end after
  // "x" and be an ordinary name.
  const std::string ids[] = {"", ".", "..", "a/b", "a\\b", "C:x", std::string("x\0y", 3), "/abs"};
  for (const auto& id : ids) {
    testing::internal::CaptureStderr();
    auto r = check({id});
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.has_value()) << id;
    EXPECT_EQ(*r, "技能检查完成：已安装 0 个，跳过 0 个，失败 1 个") << id;
    EXPECT_TRUE(err.starts_with("下载安装技能 " + id + " 失败: 技能 ID 不合法: ")) << err;
    // Enabling refuses the same ids. The address given has no listener, so an error about the id
    // shows that it was checked before the download.
    auto enabled = run_task(app.runtime(), enable_skill(app, id, "http://127.0.0.1:1/x.zip"));
    ASSERT_FALSE(enabled.has_value()) << id;
    EXPECT_TRUE(enabled.error().starts_with("技能 ID 不合法: ")) << enabled.error();
  }
  EXPECT_EQ(server.total_hits(), 0u);
  std::vector<fs::path> in_workspace;
  // The walk is recursive, so this also proves that the `skills` folder, the one thing the check
  // created, is empty.
  for (const auto& e : fs::recursive_directory_iterator(workspace)) in_workspace.push_back(e.path());
  EXPECT_EQ(in_workspace, std::vector<fs::path>{workspace / "skills"});
}

// Dots inside a name lead nowhere: such ids install like any other.
TEST_F(SkillInstall, IdsWithDotsInsideAreOrdinaryNames) {
  const std::string ids[] = {"a..b", "..a", "a..", "...", "v1.2"};
  std::map<std::string, FakeFile> files;
  for (const auto& id : ids) files[skill_archive_route(id)] = FakeFile{200, skill_zip(id), "application/zip", ""};
  FakeDownloadServer server(std::move(files));
  // The base ends in a slash here, and the joined address must still match the server's route.
  ScopedEnv base(download_base_env, server.base_url() + "/");
  for (const auto& id : ids) {
    testing::internal::CaptureStderr();
    auto r = check({id});
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.has_value()) << id;
    EXPECT_EQ(*r, "技能检查完成：已安装 1 个，跳过 0 个，失败 0 个") << id;
    EXPECT_EQ(read_bytes(skill(id) / "SKILL.md"), "# skill") << id;
  }
}

// Entries for the same id are read in order: a later address replaces an earlier one, but an entry
// without an address does not erase it. Each archive holds a different SKILL.md, so the installed
// text tells which address was used.
TEST_F(SkillInstall, WhichUrlIsUsed) {
  FakeDownloadServer server({{skill_archive_route("a"), zip(ZipBuilder().add("SKILL.md", "default"))},
                             {"/one.zip", zip(ZipBuilder().add("SKILL.md", "one"))},
                             {"/two.zip", zip(ZipBuilder().add("SKILL.md", "two"))}});
  ScopedEnv base(download_base_env, server.base_url() + "/");
  const std::string one = server.base_url() + "/one.zip", two = server.base_url() + "/two.zip";
  struct Case {
    const char* name;
    std::vector<SkillInfo> infos;
    std::string installed;
  } cases[] = {
      {"no entry: the maker's default address", {{"other", one}}, "default"},
      {"the later url wins", {{"a", one}, {"a", two}}, "two"},
      {"a later entry without url keeps the earlier", {{"a", one}, {"a", std::nullopt}}, "one"},
  };
  for (const auto& c : cases) {
    fs::remove_all(workspace / "skills");
    ASSERT_TRUE(check({"a"}, c.infos).has_value()) << c.name;
    EXPECT_EQ(read_bytes(skill("a") / "SKILL.md"), c.installed) << c.name;
  }
  // Listed twice: installed once, then skipped.
  fs::remove_all(workspace / "skills");
  // This relies on ids being handled one after another: the second `a` finds the SKILL.md that the
  // first has just installed.
  EXPECT_EQ(check({"a", "a"}).value(), "技能检查完成：已安装 1 个，跳过 1 个，失败 0 个");
}

// Shows what fails the call as a whole instead of being counted: a missing configuration file and
// a `skills` folder that cannot be made.
TEST_F(SkillInstall, WholeCallFailures) {
  EXPECT_EQ(check({}).value(), "技能检查完成：已安装 0 个，跳过 0 个，失败 0 个");
  EXPECT_TRUE(fs::is_directory(workspace / "skills")) << "the skills folder is made even for no ids";

  fs::remove(folders.user_config());
  EXPECT_EQ(check({"a"}).error(), "配置文件不存在: " + folders.user_config().string());

  // The workspace is a regular file here, so no folder can be created below it.
  folders.write_user(Json{{"agents", {{"workspace", (folders.root() / "file").string()}}}}.dump());
  write_bytes(folders.root() / "file", "not a folder");
  auto r = check({"a"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("创建 skills 目录失败: ")) << r.error();
}

// The size cap is inclusive: the body of 4096 bytes passes with a cap of 4096 and is refused with
// 1000. A status outside the success range is reported with its standard phrase, or with a fixed
// placeholder when it has none, as for 599.
TEST_F(SkillInstall, DownloadRules) {
  FakeDownloadServer server({{"/big.zip", FakeFile{200, std::string(4096, 'x'), "application/zip", ""}},
                             {"/to-http", FakeFile{302, "", "text/plain", "http://127.0.0.1:1/x.zip"}},
                             {"/gone", FakeFile{410, "", "text/plain", ""}},
                             {"/odd", FakeFile{599, "", "text/plain", ""}}});
  const fs::path file = folders.root() / "tmp" / "f.zip";
  struct Case {
    const char* name;
    std::string url;
    std::uint64_t cap;
    std::string error;  // prefix; empty: succeeds
  } cases[] = {
      {"over the size cap", server.base_url() + "/big.zip", 1000, "下载失败: 文件大小超过上限"},
      {"within the cap", server.base_url() + "/big.zip", 4096, ""},
      {"redirect to plain http refused", server.base_url() + "/to-http", 1000, "下载失败: Redirect refused"},
      {"status with a phrase", server.base_url() + "/gone", 1000, "下载失败，HTTP 状态码: 410 Gone"},
      {"status without one", server.base_url() + "/odd", 1000, "下载失败，HTTP 状态码: 599 <unknown status code>"},
      {"not http", "ftp://127.0.0.1/x.zip", 1000, "下载失败: "},
      {"empty url", "", 1000, "下载失败: "},
      {"nobody listening", "http://127.0.0.1:1/x.zip", 1000, "下载失败: "},
  };
  for (const auto& c : cases) {
    // The file of an earlier row must not be mistaken for one written by this download.
    fs::remove(file);
    DownloadLimits limits;
    limits.max_bytes = c.cap;
    auto r = run_task(app.runtime(), download_to_file(app.runtime(), c.url, file, limits));
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_EQ(fs::file_size(file), 4096u) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
      // This holds for the row over the cap too, where the server does send a body.
      EXPECT_FALSE(fs::exists(file)) << c.name << ": no file for a refused download";
    }
  }
}

// Enabling installs the skill first if it is absent and then updates both configuration copies. An
// address is needed only for a skill that is not installed: the first call without one fails, the
// later one succeeds because the folder is there by then.
TEST_F(SkillInstall, EnableSkill) {
  FakeDownloadServer server({{skill_archive_route("s"), zip(ZipBuilder().add("s/SKILL.md", "m"))}});
  folders.write_user(Json{{"agents", {{"workspace", workspace.string()}}},
                          {"skills", {{"entries", {{"s", {{"apiKey", "K"}, {"enabled", false}}}}}}}}
                         .dump());
  // The template has to exist beforehand, since a missing copy would not be created.
  folders.write_template("{}");

  auto no_url = run_task(app.runtime(), enable_skill(app, "s", std::nullopt));
  EXPECT_EQ(no_url.error(), "技能 URL 未提供");
  EXPECT_FALSE(fs::exists(skill("s")));

  testing::internal::CaptureStdout();
  auto installed = run_task(app.runtime(), enable_skill(app, "s", server.base_url() + skill_archive_route("s")));
  auto again = run_task(app.runtime(), enable_skill(app, "s", std::nullopt));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(installed.value(), "技能 s 已成功下载并启用");
  EXPECT_EQ(again.value(), "技能 s 已存在，已启用");
  // The second call finds the skill installed, so the server sees a single request although both
  // calls print the line about enabling.
  EXPECT_EQ(server.hits(skill_archive_route("s")), 1u);
  const std::string line = "技能 s 已启用，工作空间: " + workspace.string() + "\n";
  EXPECT_EQ(out, line + line);
  // The template started as an empty object, so the key K can only have come from the user's copy.
  // In both files the entry keeps its key while `enabled` changes from false to true.
  for (const auto& text : {folders.user_text(), folders.template_text()})
    EXPECT_EQ(Json::parse(text)["skills"]["entries"]["s"], Json({{"apiKey", "K"}, {"enabled", true}})) << text;
  expect_no_leftovers("after enabling");

  // A failed download is returned as the error of the call itself, since enabling handles one
  // skill and has no summary to count it in.
  auto refused = run_task(app.runtime(), enable_skill(app, "t", server.base_url() + "/nothing.zip"));
  EXPECT_EQ(refused.error(), "下载失败，HTTP 状态码: 404 Not Found");
}
