/*
 * Follows check_update past the manifest: what is recorded, logged, downloaded, verified and
 * saved, and when a quiet forced update installs itself. An Offer holds a server with a signed
 * release 1.2.0, and an UpdatesApp built on it runs the command; the tests then read the store,
 * the snapshot, the log and the server's count of release downloads. Settings are changed before
 * start(), stored values are put after it, and a LogCapture is made just before the check so that
 * earlier lines do not count.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shell/single_instance.hpp"
#include "updates/update_file.hpp"
#include "updates/updates_test_support.hpp"

namespace kestro::updates {
namespace {

using fakes::FakeUpdateServer;
using fakes::ScriptedReply;
using fakes::SignOptions;
using fakes::TestSigner;
using testing::LogCapture;
using testing::UpdatesApp;
using util::Json;
namespace fs = std::filesystem;

// Permission bits of the path itself, as lstat does not follow a link: a regular file of mode
// 0100600 gives 0600. The struct starts zeroed, so a path that cannot be read gives 0, which
// matches neither mode the tests expect.
std::uint32_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A server offering 1.2.0 with a signed release, and an application checking against it.
struct Offer {
  // Tests declare the Offer before the application, so it is destroyed after it and the server is
  // there for as long as the application runs.
  FakeUpdateServer server;
  TestSigner signer;
  std::string release = testing::release_archive();

  // `extra` adds fields to the manifest. `served` replaces only the bytes the server hands out;
  // the signature is still made over `release`, so any other bytes fail verification unless the
  // test sets a manifest of its own.
  explicit Offer(Json extra = Json::object(), std::optional<std::string> served = std::nullopt) {
    server.set_release({200, served.value_or(release)});
    server.set_manifest({200, server.manifest_for("1.2.0", signer.sign(release), extra), "application/json"});
  }
};

TEST(CheckFlow, NewVersionIsRecordedAnnouncedAndSavedPrivately) {
  Offer offer(Json{{"notes", "修复若干问题"}, {"pub_date", "2025-01-02T03:04:05Z"}});
  UpdatesApp u(offer.server, offer.signer);
  u.start();
  // Listening starts before the check, so that the one event it sends is not missed.
  u.host().page("main").listen("sync_setting");
  // An update file of an earlier check in the same folder.
  auto folder = private_update_folder(u.app().paths().temp);
  ASSERT_TRUE(folder) << folder.error();
  const fs::path older = update_file_in(*folder, "1000");
  // The unnamed stream is closed at the end of this statement, so the old file is complete on disk
  // before the check runs.
  std::ofstream(older) << "old";
  LogCapture log;

  auto answer = u.invoke("check_update");
  ASSERT_TRUE(answer.ok) << answer.json;
  u.settle();
  // Compared as a whole, so an extra or missing field fails too: notes and pub_date come from the
  // manifest, and the last four fields are the values of a new version whose manifest sets none of
  // them.
  EXPECT_EQ(u.store("update_info"), (Json{{"version", "1.2.0"}, {"notes", "修复若干问题"},
                                          {"pub_date", "2025-01-02T03:04:05Z"}, {"show_dot", true}, {"skip", false},
                                          {"pop_frequency", "time"}, {"type", "normal"}}));
  EXPECT_EQ(testing::delivered(u.host(), "main", "sync_setting"), std::vector<std::string>{"null"});
  auto snap = u.snapshot();
  EXPECT_EQ(snap.pending_version, "1.2.0");
  ASSERT_TRUE(snap.file_path);
  const fs::path saved = *snap.file_path;
  EXPECT_EQ(saved.parent_path(), *folder);
  EXPECT_TRUE(saved.filename().string().starts_with("kestro-update-")) << saved;
  EXPECT_TRUE(saved.filename().string().ends_with(".tmp")) << saved;
  EXPECT_EQ(testing::read_text(saved), offer.release);
  // Folder and file are open to their owner alone, whatever the umask of the test run would have
  // allowed.
  EXPECT_EQ(mode_of(*folder), 0700u);
  EXPECT_EQ(mode_of(saved), 0600u);
  EXPECT_FALSE(fs::exists(older)) << "older update files go when a new one is saved";
  // The full list, in order: one more line, or the download logged before the decision about the
  // window, breaks this test.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "I [更新] 开始检查更新",
                             "I [更新] 发现新版本: 1.2.0",
                             "I [更新] 升级类型: normal, 弹窗频率: time",
                             "I [更新] 普通升级 - 显示更新窗口",
                             "I [更新] 下载完成",
                             "I [更新] 保存更新数据到临时文件: \"" + saved.string() + "\"",
                             "I [更新] 更新数据已保存到临时文件",
                         }));
}

// A second check of the recorded version must not reset show_dot and skip to the values of a new
// record, and must not fetch the release again.
TEST(CheckFlow, TheSameVersionKeepsTheUsersChoicesAndIsNotDownloadedAgain) {
  Offer offer;
  UpdatesApp u(offer.server, offer.signer);
  u.start();
  ASSERT_TRUE(u.invoke("check_update").ok);
  const auto first = u.snapshot().file_path;
  ASSERT_TRUE(first);
  // Stands in for the user's choices: the record is read back, two fields are changed and the
  // whole is stored, so the version stays 1.2.0 and the next check sees the same release.
  Json record = u.store("update_info");
  record["show_dot"] = false;
  record["skip"] = true;
  u.put("update_info", record);
  fs::remove(*first);  // not looked at: the record alone decides

  LogCapture log;
  ASSERT_TRUE(u.invoke("check_update").ok);
  EXPECT_EQ(u.store("update_info")["show_dot"], false);
  EXPECT_EQ(u.store("update_info")["skip"], true);
  // The one download is that of the first check. The path survives as well, although its file was
  // removed above.
  EXPECT_EQ(offer.server.release_hits(), 1u);
  EXPECT_EQ(u.snapshot().file_path, first);
  EXPECT_TRUE(log.has("I [更新] 下载路径已存在，不重复下载"));
  EXPECT_FALSE(log.has_prefix("I [更新] 升级类型: "));
}

// Shows which inputs matter. Skip holds only for the version it was recorded with; the frequency
// and the last close count only when that version is offered again, and they hold back the window
// but not the download. Type names are compared by letter case, so "Force" is unknown and forces
// nothing, while a type that is no string counts as normal.
TEST(CheckFlow, TypeAndTimingDecideTheLinesAndTheDownloadFollows) {
  // Milliseconds since the Unix epoch, less 3'600'000, which is one hour. That lies well inside a
  // day, so a daily window is not due again.
  const auto hour_ago = static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::system_clock::now().time_since_epoch())
                                                      .count()) -
                        3'600'000;
  // A null in `stored` or `last_close` means the key is not written at all, which is how the rows
  // get a first check or a window that was never closed.
  struct Case {
    const char* name;
    Json extra;       // manifest fields
    Json stored;      // update_info before the check
    Json last_close;  // update_window_last_close, null: absent
    bool downloads;
    std::vector<std::string> expected;  // lines that must be there
    std::vector<std::string> absent;    // lines that must not
    bool forbidden = false;
  } cases[] = {
      {"skip on the version already recorded", {}, {{"version", "1.2.0"}, {"skip", true}}, nullptr, false, {},
       {"I [更新] 升级类型: normal, 弹窗频率: time"}},
      {"skip on an older record does not hold", {}, {{"version", "1.1.9"}, {"skip", true}}, nullptr, true,
       {"I [更新] 普通升级 - 显示更新窗口"}, {}},
      {"normal, same version, daily, closed an hour ago", {{"pop_frequency", "day"}}, {{"version", "1.2.0"}},
       Json(hour_ago), true,
       {"I [更新] 升级类型: normal, 弹窗频率: day", "I [更新] 普通升级 - 根据频率设置暂不显示更新窗口"}, {}},
      {"normal, same version, daily, never closed", {{"pop_frequency", "day"}}, {{"version", "1.2.0"}}, nullptr, true,
       {"I [更新] 普通升级 - 显示更新窗口"}, {}},
      {"normal, new version, the last close is not consulted", {{"pop_frequency", "week"}}, nullptr, Json(hour_ago),
       true, {"I [更新] 普通升级 - 显示更新窗口"}, {}},
      {"force", {{"type", "force"}}, nullptr, nullptr, true, {"I [更新] 强制升级 - 将显示不可关闭的更新窗口"}, {}, true},
      {"unknown type, letter case counts", {{"type", "Force"}}, nullptr, nullptr, true,
       {"W [更新] 未知的升级类型: Force"}, {}},
      {"type of the wrong type", {{"type", 5}}, nullptr, nullptr, true, {"I [更新] 升级类型: normal, 弹窗频率: time"}, {}},
  };
  for (const auto& c : cases) {
    Offer offer(c.extra);
    UpdatesApp u(offer.server, offer.signer);
    u.start();
    // The window is shown first, so that finding it hidden at the end can only be the work of the
    // check.
    u.app().run_on_main([&] { u.app().get_window("main")->show(); });
    if (!c.stored.is_null()) u.put("update_info", c.stored);
    if (!c.last_close.is_null()) u.put("update_window_last_close", c.last_close);
    LogCapture log;
    auto answer = u.invoke("check_update");
    ASSERT_TRUE(answer.ok) << c.name << ": " << answer.json;
    u.settle();
    EXPECT_EQ(offer.server.release_hits(), c.downloads ? 1u : 0u) << c.name;
    EXPECT_EQ(u.snapshot().file_path.has_value(), c.downloads) << c.name;
    // Holds for the skipped row too: the update is pending although nothing was downloaded, and
    // install_update relies on that to tell a missing file from a missing update.
    EXPECT_EQ(u.snapshot().pending_version, "1.2.0") << c.name;
    for (const auto& line : c.expected) EXPECT_TRUE(log.has(line)) << c.name << ": " << line;
    for (const auto& line : c.absent) EXPECT_FALSE(log.has(line)) << c.name << ": " << line;
    EXPECT_EQ(u.store("forbidden"), c.forbidden) << c.name;
    // The lambda writes this local by reference and the next line reads it, so run_on_main must
    // have finished the lambda when it returns.
    bool visible = true;
    u.app().run_on_main([&] { visible = u.app().get_window("main")->is_visible(); });
    EXPECT_EQ(visible, !c.forbidden) << c.name << ": a forced update hides the window main";
  }
}

// An answer of 204 sets the stored record to null but leaves the file path of an earlier download
// alone. The path here names no real file, so the check must not look for it either.
TEST(CheckFlow, NoUpdateClearsTheRecordAndKeepsTheState) {
  Offer offer;
  // Replaces the manifest that Offer's constructor set; the server answers with the one set last.
  offer.server.set_manifest({204, "", "application/json"});
  UpdatesApp u(offer.server, offer.signer);
  u.start();
  u.put("update_info", Json{{"version", "1.0.0"}});
  u.set_file_path("/somewhere/kestro-update-1.tmp");
  ASSERT_TRUE(u.invoke("check_update").ok);
  EXPECT_EQ(u.store("update_info"), nullptr);
  EXPECT_EQ(u.snapshot().file_path, "/somewhere/kestro-update-1.tmp");
}

// Bytes that fail verification must not reach the disk. The version was found before the download,
// so the record and the pending update stay; only the file is missing.
TEST(CheckFlow, AReleaseThatDoesNotVerifyIsNotSaved) {
  TestSigner stranger;
  struct Case {
    const char* name;
    bool tampered;
    bool stranger_signs;
    std::optional<std::string> pubkey;
    const char* message_start;
  } cases[] = {
      {"changed bytes", true, false, std::nullopt,
       "检查更新失败: the update signature does not match the downloaded file"},
      {"signed with another key", false, true, std::nullopt, "检查更新失败: the update was signed with key "},
      {"no public key configured", false, false, "", "检查更新失败: no update public key is configured"},
      {"a public key that is no Base64", false, false, "not-base64", "检查更新失败: invalid update public key: "},
  };
  for (const auto& c : cases) {
    // The tampered row serves the release with "tail" appended while the manifest signs it
    // without, so the signature is valid but for other bytes.
    Offer offer(Json::object(), c.tampered ? std::optional(testing::release_archive() + "tail") : std::nullopt);
    if (c.stranger_signs)
      offer.server.set_manifest(
          {200, offer.server.manifest_for("1.2.0", stranger.sign(offer.release)), "application/json"});
    UpdatesApp u(offer.server, offer.signer);
    // Without a value the application keeps the key it was set up with. The first two rows need
    // that, as they must fail on the signature and not on the key.
    if (c.pubkey) u.settings().updater["pubkey"] = *c.pubkey;
    u.start();
    auto answer = u.invoke("check_update");
    ASSERT_FALSE(answer.ok) << c.name;
    // Only the start is compared, because some of these messages go on with details, such as which
    // key signed the release.
    EXPECT_TRUE(answer.error().starts_with(c.message_start)) << c.name << ": " << answer.error();
    EXPECT_FALSE(u.snapshot().file_path) << c.name;
    EXPECT_EQ(u.snapshot().pending_version, "1.2.0") << c.name;
    EXPECT_EQ(u.store("update_info")["version"], "1.2.0") << c.name;
    auto folder = private_update_folder(u.app().paths().temp);
    ASSERT_TRUE(folder) << c.name;
    // The folder must be empty, so not even a partly written file may remain.
    EXPECT_TRUE(fs::is_empty(*folder)) << c.name;
  }
}

// The road of a quietForce update: the check itself downloads, stops the gateway and installs
// without a saved file or a command from the user. The new program starts only after this
// application has stopped, and proves it by writing the marker file.
TEST(CheckFlow, QuietForcedUpdateStopsTheGatewayInstallsAndStartsTheNewRelease) {
  Offer offer(Json{{"type", "quietForce"}});
  UpdatesApp u(offer.server, offer.signer);
  // The application's single-instance guard, released with the shell's before-exit work.
  kestro::testing::TempFolder instance_dir;
  auto claim = shell::claim_single_instance(instance_dir.path() / "instance", {});
  ASSERT_TRUE(claim && !claim->handed_over());
  // Read now, because the hook below destroys the guard during shutdown and the path could not be
  // asked for afterwards.
  const fs::path socket = claim->guard->socket_path();
  u.app().on_before_exit([&claim] { claim->guard.reset(); });
  const fs::path marker = u.root() / "started";
  // Set before the release is launched, since a started program gets its environment from this
  // process.
  testing::set_marker_env(marker, socket);
  u.start();
  LogCapture log;

  auto answer = u.invoke("check_update");
  ASSERT_TRUE(answer.ok) << answer.json;
  // The order matters: stop() ends the application and runs its before-exit work, the scheduled
  // release is launched next, and only then can the marker appear.
  EXPECT_EQ(u.host().stop(), 0);
  EXPECT_TRUE(testing::launch_scheduled_release());
  ASSERT_TRUE(testing::wait_for_file(marker));
  const fs::path root = u.settings().install_root;
  EXPECT_EQ(testing::read_text(marker), (root / "current" / "kestro").string() + " socket-released\n");
  // read_symlink gives the link's own text, so this also checks that `current` is a relative link
  // to the folder beside it.
  EXPECT_EQ(fs::read_symlink(root / "current"), "1.2.0");
  EXPECT_EQ(testing::read_text(root / "1.2.0" / "lib" / "VERSION"), "1.2.0\n");
  EXPECT_FALSE(u.snapshot().file_path) << "a quiet install saves no file";
  // A restart would run the old program again; the launch of the new release takes its place.
  EXPECT_FALSE(u.app().restart_requested());
  // An ASSERT, as back() on an empty list is undefined behaviour.
  ASSERT_FALSE(u.tools().calls().empty());
  EXPECT_EQ(u.tools().calls().back().front(), "powershell");
  EXPECT_TRUE(log.has("I [更新] 静默强制升级 - 开始自动安装"));
  EXPECT_TRUE(log.has("I [更新] 退出前回调"));
}

// The two failures are reported in different ways. A failed stop becomes the error of the command,
// while a failed install is only logged and the command still succeeds. In both the application
// goes on running and nothing becomes current.
TEST(CheckFlow, QuietForcedUpdateWithAFailingStopOrInstall) {
  struct Case {
    const char* name;
    bool stop_fails;
    std::string served;  // the signed release
    bool ok;
    std::string message_or_line;
  } cases[] = {
      {"the stop fails", true, testing::release_archive(), false,
       "检查更新失败: kill port 18789 failed: 执行 netstat 失败: No such file or directory (os error 2)"},
      {"the install fails", false, testing::ReleaseZip().add("README", "no program").bytes(), true,
       "E [更新] 静默强制升级安装失败: install failed: the release holds no executable kestro"},
  };
  for (const auto& c : cases) {
    // Built by hand and not with Offer, which signs its own release: the second row needs a valid
    // signature over an archive without a program, or it would fail at verification and not at the
    // install.
    FakeUpdateServer server;
    TestSigner signer;
    server.set_release({200, c.served});
    server.set_manifest({200, server.manifest_for("1.2.0", signer.sign(c.served), {{"type", "quietForce"}}),
                         "application/json"});
    UpdatesApp u(server, signer);
    if (c.stop_fails) u.tools().netstat = std::unexpected(std::string("No such file or directory (os error 2)"));
    u.start();
    LogCapture log;
    auto answer = u.invoke("check_update");
    EXPECT_EQ(answer.ok, c.ok) << c.name << ": " << answer.json;
    if (!c.ok) EXPECT_EQ(answer.error(), c.message_or_line) << c.name;
    else EXPECT_TRUE(log.has(c.message_or_line)) << c.name;
    EXPECT_FALSE(u.snapshot().file_path) << c.name;
    EXPECT_FALSE(fs::exists(u.settings().install_root / "current")) << c.name;
    // Still running: the next command is answered.
    EXPECT_TRUE(u.invoke("update_is_downloaded").ok) << c.name;
  }
}

// Two caps, each tried with a length announced beforehand and with a body sent in pieces, where
// the size shows only as the bytes come in. Both ways must give the same message.
TEST(CheckFlow, WhatTheManifestAndTheReleaseMayWeigh) {
  // Four times the manifest limit of 16 * 1024 set below, so the notes alone exceed it.
  const std::string notes(64 * 1024, 'n');
  struct Case {
    const char* name;
    bool chunked;            // no announced length: the cap holds as it arrives
    bool release_too_large;  // else the manifest is
    const char* message;
  } cases[] = {
      {"a manifest of announced length", false, false,
       "检查更新失败: the release manifest is larger than 16384 bytes and was not read"},
      {"a manifest sent in pieces", true, false,
       "检查更新失败: the release manifest is larger than 16384 bytes and was not read"},
      {"a release of announced length", false, true, "检查更新失败: update download failed: the release is larger than 100 bytes"},
      {"a release sent in pieces", true, true, "检查更新失败: update download failed: the release is larger than 100 bytes"},
  };
  for (const auto& c : cases) {
    Offer offer;
    // With 4096-byte pieces the fifth one crosses the limit of 16384. Zero sends the body in one
    // go with its length announced.
    const std::size_t piece = c.chunked ? 4096 : 0;
    if (c.release_too_large)
      offer.server.set_release({.body = offer.release, .piece_size = piece});
    else
      offer.server.set_manifest({.body = offer.server.manifest_for("1.2.0", offer.signer.sign(offer.release), {{"notes", notes}}),
                                 .content_type = "application/json",
                                 .piece_size = piece});
    UpdatesApp u(offer.server, offer.signer);
    u.settings().manifest_limit = 16 * 1024;
    u.settings().download_limit = 100;
    // In the manifest rows the release is left without a practical limit, so that a failure can
    // only come from the manifest.
    if (!c.release_too_large) u.settings().download_limit = UINT64_MAX;
    u.start();
    auto answer = u.invoke("check_update");
    ASSERT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.error(), c.message) << c.name;
    EXPECT_FALSE(u.snapshot().file_path) << c.name;
    // A manifest too large to read leaves no record either.
    EXPECT_EQ(u.store("update_info") == Json("absent"), !c.release_too_large) << c.name;
  }
}

TEST(CheckFlow, AReleaseThatFailedIsNotInstalledAgainUntilAnotherIsOffered) {
  // Its program says it is the running version: the install refuses it.
  const std::string mispackaged = testing::release_archive("1.1.2");
  Offer offer(Json{{"type", "quietForce"}}, mispackaged);
  // Offer signed its own release and not the archive it serves. This manifest signs the served
  // bytes, so the check gets past verification and fails where the test wants it to, at starting
  // the program.
  offer.server.set_manifest(
      {200, offer.server.manifest_for("1.2.0", offer.signer.sign(mispackaged), {{"type", "quietForce"}}), "application/json"});
  UpdatesApp u(offer.server, offer.signer);
  u.start();
  LogCapture log;
  ASSERT_TRUE(u.invoke("check_update").ok);
  EXPECT_TRUE(log.has("E [更新] 静默强制升级安装失败: install failed: the new version does not start: it is version "
                      "\"1.1.2\", not 1.2.0"));
  EXPECT_EQ(offer.server.release_hits(), 1u);

  // The next check (the next start) neither downloads nor installs it.
  ASSERT_TRUE(u.invoke("check_update").ok);
  EXPECT_EQ(offer.server.release_hits(), 1u);
  EXPECT_TRUE(log.has("I [更新] 不再自动安装: release 1.2.0 failed before and is not installed again"));
  // A release held back after a failure ends the check like no update at all.
  EXPECT_TRUE(log.has("I [更新] 当前已是最新版本"));

  // Another version is tried.
  const std::string next = testing::release_archive("1.2.1");
  offer.server.set_release({200, next});
  offer.server.set_manifest(
      {200, offer.server.manifest_for("1.2.1", offer.signer.sign(next), {{"type", "quietForce"}}), "application/json"});
  ASSERT_TRUE(u.invoke("check_update").ok);
  // The count runs on over all three checks: one download for 1.2.0, none for the second check,
  // one for 1.2.1.
  EXPECT_EQ(offer.server.release_hits(), 2u);
  EXPECT_EQ(fs::read_symlink(u.settings().install_root / "current"), "1.2.1");
  EXPECT_TRUE(releases::take_release_launch());
}

}  // namespace
}  // namespace kestro::updates
