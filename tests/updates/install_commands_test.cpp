/*
 * Tests the commands that act on an update already found: download_and_install_update fetches the
 * release again and reports progress, install_update uses the file the check saved, and
 * update_is_downloaded tells whether that file is there. Checked supplies the server, the signer
 * and the application, and start_and_check() brings it to the state with a pending update and a
 * saved file. From there each test breaks one step, such as the stop, the transfer, the file or
 * the lock, and checks what remains; successful installs are proved by the marker the new release
 * writes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "releases/install.hpp"
#include "updates/update_commands.hpp"
#include "updates/updates_test_support.hpp"

namespace kestro::updates {
namespace {

using fakes::FakeUpdateServer;
using fakes::ScriptedReply;
using fakes::TestSigner;
using testing::LogCapture;
using testing::UpdatesApp;
using util::Json;
namespace fs = std::filesystem;

// The text the fake netstat fails with; the commands must carry it unchanged to the end of their
// own messages.
const std::string no_netstat = "No such file or directory (os error 2)";

// A server offering 1.2.0, and an application whose check found it (and saved its file).
struct Checked {
  FakeUpdateServer server;
  TestSigner signer;
  std::string release = testing::release_archive();
  // Optional so that it can be built in the constructor body, after the manifest is set. As the
  // last member it is destroyed first, while the server and the signer still exist.
  std::optional<UpdatesApp> u;

  // Builds the application but does not start it, so a test can still change its settings or check
  // how it behaves before any check.
  Checked() {
    server.set_release({200, release});
    server.set_manifest({200, server.manifest_for("1.2.0", signer.sign(release)), "application/json"});
    u.emplace(server, signer);
  }
  // Uses EXPECT because a gtest ASSERT returns without a value and does not compile in a function
  // that returns one. The check downloads the release once, so release_hits() is 1 from here on.
  UpdatesApp& start_and_check() {
    u->start();
    auto answer = u->invoke("check_update");
    EXPECT_TRUE(answer.ok) << answer.json;
    return *u;
  }
};

// The refusal must come first: no outside tool is run and no release is asked for.
TEST(DownloadAndInstall, WithoutAPendingUpdateNothingHappens) {
  Checked c;
  c.u->start();
  auto answer = c.u->invoke("download_and_install_update");
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.error(), no_pending_update);
  EXPECT_TRUE(c.u->tools().calls().empty());
  EXPECT_EQ(c.server.release_hits(), 0u);
}

// Unlike install_update, this command hides a failed stop from its caller: the answer is null, as
// for success, and only the log tells. The stop comes before the download, so no progress is sent
// and the record stays.
TEST(DownloadAndInstall, AFailedStopAnswersNullAndChangesNothing) {
  Checked c;
  UpdatesApp& u = c.start_and_check();
  u.host().page("main").listen("update_progress");
  // Set after the check, so that only the stop of this command meets the failure.
  u.tools().netstat = std::unexpected(no_netstat);
  LogCapture log;
  auto answer = u.invoke("download_and_install_update");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, "null");
  u.settle();
  EXPECT_TRUE(testing::delivered(u.host(), "main", "update_progress").empty());
  EXPECT_EQ(u.store("update_info")["version"], "1.2.0");
  EXPECT_EQ(c.server.release_hits(), 1u);  // the check's own download only
  EXPECT_TRUE(log.has("E [update] pre-install process cleanup failed: kill port 18789 failed: 执行 netstat 失败: " +
                      no_netstat));
  EXPECT_FALSE(u.app().restart_requested());
  EXPECT_TRUE(u.invoke("update_is_downloaded").ok);  // still running
}

TEST(DownloadAndInstall, ReportsProgressClearsTheRecordInstallsAndStartsTheRelease) {
  Checked c;
  UpdatesApp& u = c.start_and_check();
  u.host().page("main").listen("update_progress");  // a listener of every target
  const fs::path marker = u.root() / "started";
  testing::set_marker_env(marker);
  LogCapture log;
  u.invoke("download_and_install_update");
  EXPECT_EQ(u.host().stop(), 0);
  EXPECT_TRUE(testing::launch_scheduled_release());
  ASSERT_TRUE(testing::wait_for_file(marker));
  EXPECT_EQ(u.store("update_info"), nullptr);
  EXPECT_FALSE(u.app().restart_requested());
  auto sent = testing::delivered(u.host(), "main", "update_progress");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), "100");
  // Compared as numbers, since as text "100" would sort before "20". Strictly rising also means
  // that no value is sent twice.
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_LT(std::stoul(sent[i - 1]), std::stoul(sent[i]));
  EXPECT_EQ(fs::read_symlink(u.settings().install_root / "current"), "1.2.0");
  EXPECT_TRUE(log.has("I [更新] 下载完成"));
  EXPECT_TRUE(log.has("I [更新] 退出前回调"));
  EXPECT_TRUE(log.has("D [更新] 下载进度: 100%"));
}

// Once the stop has succeeded, a failure of the download or the install is logged and ends in a
// restart. The record is cleared only after the whole body has arrived: the tampered release
// clears it before its signature fails, while a broken transfer and a refused status leave it.
TEST(DownloadAndInstall, AFailureIsLoggedAndTheApplicationRestarts) {
  struct Case {
    const char* name;
    ScriptedReply second_release;  // what the manual download gets
    bool record_cleared;           // update_info null afterwards, else as the check left it
    // In the first row the body comes in pieces with no announced length, and the value is the
    // bytes so far times 100: 100 bytes give 10000, and the break after 300 allows at most 30000.
    // Joined pieces may skip a value but not add one. An empty list means the values are not
    // compared.
    std::vector<std::string> allowed;  // percentages that may be sent (pieces may arrive joined)
    bool some_sent;
    const char* line_start;
  } cases[] = {
      {"the transfer breaks off", ScriptedReply{.body = std::string(1000, 'x'), .piece_size = 100, .break_after = 300},
       false, {"10000", "20000", "30000"}, true, "E [更新] 下载并安装更新失败: update download failed (curl): Connection"},
      {"the release was tampered with", ScriptedReply{.body = testing::release_archive() + "!"}, true, {}, true,
       "E [更新] 下载并安装更新失败: the update signature does not match the downloaded file"},
      {"a refused status", ScriptedReply{.status = 403, .body = "no"}, false, {}, false,
       "E [更新] 下载并安装更新失败: update download failed: HTTP status 403 Forbidden"},
  };
  for (const auto& k : cases) {
    Checked c;
    UpdatesApp& u = c.start_and_check();
    const Json recorded = u.store("update_info");
    u.host().page("main").listen("update_progress");
    // Swapped after the check, whose own download got the good release; only the second download
    // sees this one.
    c.server.set_release(k.second_release);
    LogCapture log;
    u.invoke("download_and_install_update");
    EXPECT_EQ(u.host().stop(), 0) << k.name;
    EXPECT_TRUE(u.app().restart_requested()) << k.name;
    EXPECT_EQ(u.store("update_info"), k.record_cleared ? Json(nullptr) : recorded) << k.name;
    auto sent = testing::delivered(u.host(), "main", "update_progress");
    EXPECT_EQ(!sent.empty(), k.some_sent) << k.name;
    if (!k.allowed.empty()) {
      for (const auto& p : sent) EXPECT_NE(std::ranges::find(k.allowed, p), k.allowed.end()) << k.name << ": " << p;
    }
    // A prefix, because the text that follows "Connection" in the first row comes from curl.
    EXPECT_TRUE(log.has_prefix(k.line_start)) << k.name;
    EXPECT_FALSE(fs::exists(u.settings().install_root / "current")) << k.name;
  }
}

// Another install of this process (a quiet forced one, say) is placing its
// release: a restart now would run this version in place of the one that is
// about to start, and the next start would undo that one for good.
TEST(DownloadAndInstall, NoRestartWhileAnotherInstallIsUnderWay) {
  Checked c;
  UpdatesApp& u = c.start_and_check();
  const fs::path root = u.settings().install_root;
  // Nothing has been installed yet, so the folder is made here for the lock to be taken in.
  fs::create_directories(root);
  // Held until the end of the test. The command runs in this same process, so the lock must keep
  // out a second holder there too.
  auto other = releases::InstallLock::take(root);
  ASSERT_TRUE(other) << other.error();
  LogCapture log;
  auto answer = u.invoke("download_and_install_update");
  EXPECT_TRUE(answer.ok) << answer.json;
  EXPECT_TRUE(log.has("E [更新] 下载并安装更新失败: install failed: another install is under way"));
  EXPECT_FALSE(u.app().restart_requested());
  EXPECT_FALSE(fs::exists(root / "current"));
}

// install_update takes the file record before it tries the stop. A failure there costs the saved
// file, and a second call finds none, but the update stays pending.
TEST(InstallUpdate, RefusesWhatItCannotInstallAndUsesUpTheRecordedFile) {
  Checked c;
  UpdatesApp& u = c.start_and_check();
  // Kept before the command runs, as the snapshot has no path once the record is used up.
  const auto saved = u.snapshot().file_path;
  ASSERT_TRUE(saved);

  // A failing stop: the file record is used up, the pending update stays.
  u.tools().netstat = std::unexpected(no_netstat);
  auto first = u.invoke("install_update");
  ASSERT_FALSE(first.ok);
  EXPECT_EQ(first.error(),
            "failed to stop DezaVavi process before update: kill port 18789 failed: 执行 netstat 失败: " + no_netstat);
  EXPECT_FALSE(fs::exists(*saved));
  auto second = u.invoke("install_update");
  ASSERT_FALSE(second.ok);
  EXPECT_EQ(second.error(), "没有找到下载的更新文件");
  EXPECT_EQ(u.snapshot().pending_version, "1.2.0");
  EXPECT_FALSE(u.app().restart_requested());
}

// Reading and verification come before the stop, so a bad file does not cost the user a running
// gateway. The record is used up in each row, even where a folder at that path is left in place.
TEST(InstallUpdate, ChecksTheSavedBytesBeforeStoppingAnything) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;  // applied to the saved file
    std::string error;
    bool file_left;
  } cases[] = {
      {"changed after the download",
       [](const fs::path& p) { std::ofstream(p, std::ios::app) << "x"; },
       "安装更新失败: the update signature does not match the downloaded file", false},
      {"replaced by a folder",
       [](const fs::path& p) { fs::remove(p); fs::create_directory(p); },
       "读取临时文件失败: Is a directory (os error 21)", true},
      {"gone", [](const fs::path& p) { fs::remove(p); }, "读取临时文件失败: No such file or directory (os error 2)", false},
  };
  for (const auto& k : cases) {
    Checked c;
    UpdatesApp& u = c.start_and_check();
    const auto saved = u.snapshot().file_path;
    ASSERT_TRUE(saved) << k.name;
    k.change(*saved);
    // The check may have run tools already, so the count is compared with this one and not with
    // zero.
    const auto calls_before = u.tools().calls().size();
    auto answer = u.invoke("install_update");
    ASSERT_FALSE(answer.ok) << k.name;
    EXPECT_EQ(answer.error(), k.error) << k.name;
    EXPECT_EQ(fs::exists(*saved), k.file_left) << k.name;
    EXPECT_EQ(u.tools().calls().size(), calls_before) << k.name << ": nothing was stopped";
    EXPECT_EQ(u.invoke("update_is_downloaded").json, "false") << k.name;
    EXPECT_FALSE(fs::exists(u.settings().install_root / "current")) << k.name;
  }
}

// Two refusals with different texts: no update found at all, and an update found but without a
// file. The second needs a check that succeeds without downloading, which the skip in the record
// brings about.
TEST(InstallUpdate, WithoutAPendingUpdateOrAFile) {
  Checked c;
  c.u->start();
  auto none = c.u->invoke("install_update");
  ASSERT_FALSE(none.ok);
  EXPECT_EQ(none.error(), no_pending_update);

  // A check that found the update but saved nothing (the user skips it).
  c.u->put("update_info", Json{{"version", "1.2.0"}, {"skip", true}});
  ASSERT_TRUE(c.u->invoke("check_update").ok);
  auto no_file = c.u->invoke("install_update");
  ASSERT_FALSE(no_file.ok);
  EXPECT_EQ(no_file.error(), "没有找到下载的更新文件");
}

TEST(UpdateIsDownloaded, AnswersFromTheRecordedFile) {
  Checked c;
  c.u->start();
  LogCapture log;
  EXPECT_EQ(c.u->invoke("update_is_downloaded").json, "false");
  EXPECT_TRUE(log.has("I [更新] 检查更新是否下载完成 false"));

  ASSERT_TRUE(c.u->invoke("check_update").ok);
  EXPECT_EQ(c.u->invoke("update_is_downloaded").json, "true");
  EXPECT_TRUE(log.has("I [更新] 检查更新是否下载完成 true"));

  // Removed behind the application's back: the answer comes from the disk and not from the record
  // alone, and the stale path is dropped with a warning.
  fs::remove(*c.u->snapshot().file_path);
  EXPECT_EQ(c.u->invoke("update_is_downloaded").json, "false");
  EXPECT_TRUE(log.has("W [更新] 下载的更新文件不存在，可能被删除了"));
  EXPECT_FALSE(c.u->snapshot().file_path);
}

// The whole road in a process of its own: the install ends it with exit
// code 0, and the started release writes the marker.
TEST(InstallUpdateDeathTest, EndsTheProcessWithCodeZeroAndStartsTheRelease) {
  // In this style gtest starts the test program anew for the child instead of only forking, which
  // matters here because the application and the server may have threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The parent names the marker and the install folder; the child, which runs
  // this test again, inherits them.
  std::optional<kestro::testing::TempFolder> owned;
  // Tells the two runs apart: unset in the parent, which makes the folder, and set in the child.
  // Only the parent owns the folder, so the child cannot remove it while the marker is still
  // awaited.
  const char* given = std::getenv("KESTRO_DEATH_TEST_DIR");
  if (!given) {
    owned.emplace();
    ::setenv("KESTRO_DEATH_TEST_DIR", owned->path().c_str(), 1);
  }
  const fs::path dir = given ? fs::path(given) : owned->path();
  const fs::path marker = dir / "started";
  testing::set_marker_env(marker);

  // The inner block destroys the application and its server before the launch. The exit code is
  // that of stop(), or 2 when no launch was scheduled, so zero needs both to succeed. _Exit skips
  // static destructors and exit handlers, which keeps them from changing the outcome.
  EXPECT_EXIT(
      {
        int code = 1;
        {
          Checked c;
          c.u->settings().install_root = dir / "releases";
          UpdatesApp& u = c.start_and_check();
          u.invoke("install_update");
          code = u.host().stop();
        }
        if (!testing::launch_scheduled_release()) code = 2;
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("KESTRO_DEATH_TEST_DIR");
  // The parent waits, since the started release runs on its own and may write the marker after the
  // child has ended.
  ASSERT_TRUE(testing::wait_for_file(marker));
  EXPECT_EQ(testing::read_text(marker), (dir / "releases" / "current" / "kestro").string() + " socket-released\n");
}

}  // namespace
}  // namespace kestro::updates
