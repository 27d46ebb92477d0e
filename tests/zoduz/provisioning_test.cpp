/*
 * Takes ensure_zoduz_executable through version lookup, download, digest check, unpacking and
 * clean-up, with a fake download server and the headless app's local data folder. An executable
 * already in kestro-1.0.6 ends the work early; otherwise the zip is fetched, checked and unpacked,
 * and leftovers of other versions are removed. provision() runs one such start and returns its
 * result together with its events, and the tests then look at both and at the files on disk. The
 * Unpacking tests call unzip_archive_task and unzip_error_text directly, to check which entries
 * are written and how a failing step is worded.
 */
#include <sys/stat.h>

#include <set>

#include <gtest/gtest.h>

#include "fakes/fake_download_server.hpp"
#include "zoduz/archive_unpack.hpp"
#include "zoduz/provisioning.hpp"
#include "zoduz/service_files.hpp"
#include "zoduz_test_support.hpp"

namespace kestro::zoduz {
namespace {

using fakes::FakeDownloadServer;
using fakes::FakeFile;
using testing::EventLog;
using testing::L;
using testing::P;
namespace fs = std::filesystem;

// The version here has to agree with lookup_lines, where application version 1.1.2 maps to service
// version 1.0.6.
const std::string route = fakes::service_archive_route("1.0.6");

struct Provisioned {
  std::expected<std::string, std::string> result;
  std::vector<testing::Event> events;
};

// The log lives only as long as this call, so two starts in the same app each get their own
// events. 10 and 40 are the bounds of the progress range: the first download event carries 10 and
// the final one 40.
Provisioned provision(kestro::testing::HeadlessApp& h, const ZoduzSettings& settings) {
  EventLog log(h.app());
  Provisioned out;
  out.result = testing::run(h.app(), ensure_zoduz_executable(h.app(), settings, 10, 40));
  out.events = log.events();
  return out;
}

// The start of the expected events, up to the point where the executable is looked for. Tests copy
// it and append what their own path adds.
const std::vector<testing::Expected> lookup_lines{
    L("DEBUG", "成功获取版本映射配置"),
    L("DEBUG", "开始查找 Zoduz 可执行文件版本映射 - 应用版本: 1.1.2, 操作系统/架构: windows"),
    L("INFO", "找到匹配的版本映射 - 键: kestro-windows-1.0.6, 可执行文件版本: 1.0.6, 支持的应用版本: [\"1.1.2\"]"),
    L("INFO", "找到版本映射: 应用版本 1.1.2 (OS/Arch: windows) -> Zoduz 可执行文件版本 1.0.6 (从 1 个匹配的版本中选择最新)"),
    L("DEBUG", "获取Zoduz可执行文件版本: 1.0.6, 压缩包: kestro-windows-1.0.6.zip"),
};

TEST(Provisioning, AnExecutableInPlaceIsUsedWithoutTouchingTheNetwork) {
  kestro::testing::HeadlessApp h;
  h.start();
  // The server could deliver the archive, so zero hits below show that nothing was asked for, not
  // that nothing was there.
  FakeDownloadServer server({{route, FakeFile{200, testing::service_archive()}}});
  const fs::path local = h.app().paths().app_local_data;
  const fs::path exe = testing::provision_service(local);
  // A name that the clean-up after a fresh download does remove, which makes its survival here
  // meaningful.
  testing::write_bytes(local / "kestro-windows-1.0.5.exe", "leftover");

  auto out = provision(h, testing::fast_settings(1, server.base_url()));
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(*out.result, exe.string());
  auto expected = lookup_lines;
  expected.push_back(L("INFO", "可执行文件已存在: " + exe.string()));
  // Progress goes straight to the end of the range, with no steps in between.
  expected.push_back(P("download", 40, "文件已存在，跳过下载"));
  testing::expect_sequence(out.events, expected, "present");
  EXPECT_EQ(out.events.size(), expected.size());
  EXPECT_EQ(server.total_hits(), 0u);
  EXPECT_TRUE(fs::exists(local / "kestro-windows-1.0.5.exe")) << "no clean-up without an unpack";
}

TEST(Provisioning, AFreshDownloadUnpacksCleansUpAndReportsEachStep) {
  kestro::testing::HeadlessApp h;
  h.start();
  const std::string archive = testing::service_archive();
  FakeDownloadServer server({{route, FakeFile{200, archive}}});
  const fs::path local = h.app().paths().app_local_data;

  // What earlier layouts and versions left behind: only plain files with a
  // service prefix and no archive suffix go.
  struct Leftover {
    const char* name;
    bool folder;
    // A folder stays even when its name fits, as kestro-windows-1.0.5 does. The plain file
    // kestro-1.0.2 stays because it lacks a platform prefix, and .zip.part counts as an archive
    // suffix too.
    bool stays;
  } leftovers[] = {
      {"kestro-windows-1.0.5.exe", false, false}, {"kestro-macos-x86_64-1.0.2", false, false},
      {"kestro-macos-aarch64-1.0.2.bin", false, false}, {"kestro-windows-1.0.5.zip", false, true},
      {"kestro-windows-1.0.5.zip.part", false, true},   {"kestro-macos-x86_64-1.0.2.tar.gz", false, true},
      {"kestro-1.0.5", true, true},                      {"kestro-windows-1.0.5", true, true},
      {"kestro-1.0.2", false, true},                     {"store.json", false, true},
  };
  for (const auto& l : leftovers) {
    if (l.folder)
      fs::create_directories(local / l.name);
    else
      testing::write_bytes(local / l.name, "x");
  }

  auto out = provision(h, testing::fast_settings(1, server.base_url()));
  ASSERT_TRUE(out.result) << out.result.error();
  const fs::path exe = local / "kestro-1.0.6" / "kestro.exe";
  EXPECT_EQ(*out.result, exe.string());
  EXPECT_EQ(testing::read_bytes(exe), testing::service_launcher_script());
  struct stat info{};
  ASSERT_EQ(::stat(exe.c_str(), &info), 0);
  // The owner's execute bit is needed for the service to be started from this path at all.
  EXPECT_TRUE(info.st_mode & S_IXUSR) << "the unpacked kestro.exe must run";
  EXPECT_FALSE(fs::exists(local / "kestro-windows-1.0.6.zip")) << "the archive goes after a good unpack";
  for (const auto& l : leftovers) EXPECT_EQ(fs::exists(local / l.name), l.stays) << l.name;

  const auto size = std::to_string(archive.size());
  // The download ends at 34, four fifths of the way from 10 to 40, and unpacking stays there until
  // the final 40. The sizes read 0.00 MB because the test archive is far smaller than a hundredth
  // of a megabyte.
  auto expected = lookup_lines;
  for (auto x : std::vector<testing::Expected>{
           L("INFO", "开始下载压缩包: kestro-windows-1.0.6.zip"),
           P("download", 10, "正在下载 Kestro 组件..."),
           P("download", 10, "开始下载... (总大小: 0.00 MB)"),
           P("download", 34, "正在下载... 100.0% (0.00 MB / 0.00 MB)"),
           P("download", 34, "下载完成"),
           L("INFO", "下载完成，开始解压..."),
           P("download", 34, "正在解压..."),
       })
    expected.push_back(x);
  // The returned index points behind the last matched event, which is where the clean-up lines
  // begin.
  std::size_t at = testing::expect_sequence(out.events, expected, "fresh");
  // The clean-up lines follow the folder's listing order.
  std::set<std::string> cleaned;
  while (at < out.events.size() && out.events[at].message().starts_with("清理旧版本文件: "))
    cleaned.insert(out.events[at++].message());
  EXPECT_EQ(cleaned, (std::set<std::string>{"清理旧版本文件: kestro-windows-1.0.5.exe",
                                            "清理旧版本文件: kestro-macos-x86_64-1.0.2",
                                            "清理旧版本文件: kestro-macos-aarch64-1.0.2.bin"}));
  // Comparison resumes at the first event that is no clean-up line. These two must close the log,
  // hence at + 2 as the full count.
  testing::expect_sequence(out.events, {L("INFO", "解压完成"), P("download", 40, "下载并解压完成")}, "fresh end", at);
  EXPECT_EQ(out.events.size(), at + 2);
}

// Under umask 000 the version folder (it holds the kestro.exe every start
// runs) is the user's alone, down to the last folder unpacked, or anyone
// could rename a program of theirs over ours.
TEST(Provisioning, TheFoldersOfADownloadAndUnpackArePrivateUnderUmask000) {
  kestro::testing::HeadlessApp h;
  h.start();
  FakeDownloadServer server({{route, FakeFile{200, testing::service_archive()}}});
  const fs::path local = h.app().paths().app_local_data;
  // With an empty mask a folder made with default permissions would end up as 0777, so 0700 can
  // only come from the code itself. The mask belongs to the whole process and is put back before
  // an assertion can leave the test.
  const mode_t saved = ::umask(000);
  auto out = provision(h, testing::fast_settings(1, server.base_url()));
  ::umask(saved);
  ASSERT_TRUE(out.result) << out.result.error();
  // The recursive walk yields only what lies below its starting folder, so the version folder
  // itself is put in by hand.
  std::vector<fs::path> folders{local / "kestro-1.0.6"};
  for (const auto& e : fs::recursive_directory_iterator(local / "kestro-1.0.6"))
    if (e.is_directory()) folders.push_back(e.path());
  for (const auto& folder : folders) {
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link could not pass by pointing at a private
    // folder.
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison, so one of those
    // would fail it as well.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
}

TEST(Provisioning, AStaleVersionFolderIsReplacedWhole) {
  kestro::testing::HeadlessApp h;
  h.start();
  FakeDownloadServer server({{route, FakeFile{200, testing::service_archive()}}});
  const fs::path local = h.app().paths().app_local_data;
  // The folder exists but holds no kestro.exe, so the version does not count as installed and the
  // download runs. The new content must replace the folder and not be merged into it.
  testing::write_bytes(local / "kestro-1.0.6" / "old-part.dll", "stale");

  auto out = provision(h, testing::fast_settings(1, server.base_url()));
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_FALSE(fs::exists(local / "kestro-1.0.6" / "old-part.dll"));
  EXPECT_TRUE(fs::exists(local / "kestro-1.0.6" / "kestro.exe"));
}

// The executable is what marks a version as installed: an unpack that fails
// after writing it must not leave it in the version folder, or every later
// start would launch an incomplete service without downloading it again.
TEST(Provisioning, AnUnpackCutShortLeavesNoExecutableBehind) {
  kestro::testing::HeadlessApp h;
  h.start();
  // The order of the entries matters: kestro.exe comes first and is intact, so the failure in the
  // library strikes when the executable has already been unpacked.
  std::string torn = kestro::testing::ZipBuilder()
                         .add("kestro.exe", testing::service_launcher_script(), 0755)
                         .add("runtime/core.dll", "PAYLOAD-OF-THE-LIBRARY")
                         .bytes();
  // Relies on the text standing uncompressed in the archive, where find can locate it. The
  // directory stays readable, so the archive opens and the fault shows only when this entry's
  // content is checked.
  torn[torn.find("PAYLOAD")] = 'X';  // the library no longer matches its CRC-32
  FakeDownloadServer server({{route, FakeFile{200, torn}}});
  const fs::path local = h.app().paths().app_local_data;

  auto failed = provision(h, testing::fast_settings(1, server.base_url()));
  ASSERT_FALSE(failed.result);
  EXPECT_FALSE(fs::exists(local / "kestro-1.0.6" / "kestro.exe"));
  // The half-filled folder with the .unpacking suffix must go too, not just the executable in the
  // final place.
  EXPECT_FALSE(fs::exists(local / "kestro-1.0.6.unpacking"));
  EXPECT_FALSE(fs::exists(local / "kestro-windows-1.0.6.zip")) << "an archive that cannot be read goes";

  // Remembered as a number because a failed start may ask for the archive more than once; the
  // check below needs only one further request.
  const auto hits_of_the_failed_start = server.hits(route);
  server.set(route, FakeFile{200, testing::service_archive()});
  // Runs in the same app and folder, so it meets exactly what the failed start left behind.
  auto next = provision(h, testing::fast_settings(1, server.base_url()));
  ASSERT_TRUE(next.result) << next.result.error();
  EXPECT_GT(server.hits(route), hits_of_the_failed_start) << "the next start downloads again";
  EXPECT_TRUE(fs::exists(local / "kestro-1.0.6" / "kestro.exe"));
}

TEST(Provisioning, FailuresNameTheirStepAndKeepWhatTheNextStartNeeds) {
  struct Case {
    const char* name;
    std::string archive;
    // Changes the settings for one case before the start, such as an application version without a
    // mapping or a digest of 64 zeros that cannot match.
    std::function<void(ZoduzSettings&)> adjust;
    std::string error;          // exact, or a prefix when it ends in ": "
    // An archive that could be read but has no kestro.exe at its top stays. One that is unreadable
    // or fails its digest goes, so that the next start fetches it anew. Without a version mapping
    // nothing is downloaded, so there is no file either.
    bool archive_stays;
  } cases[] = {
      {"an archive without kestro.exe", kestro::testing::zip_bytes({{"readme.txt", "hi"}}), [](ZoduzSettings&) {},
       "解压完成但未找到可执行文件: ", true},
      {"kestro.exe in a subfolder is not at the top", kestro::testing::zip_bytes({{"bin/kestro.exe", "x"}}),
       [](ZoduzSettings&) {}, "解压完成但未找到可执行文件: ", true},
      {"no archive at all is removed", "not a zip at all", [](ZoduzSettings&) {}, "解析 zip 文件失败: ", false},
      {"a network's login page in its place is removed",
       "<!DOCTYPE html><html><head><title>Wi-Fi</title></head><body><form>Sign in</form></body></html>",
       [](ZoduzSettings&) {}, "解析 zip 文件失败: ", false},
      {"an application version without a mapping", testing::service_archive(),
       [](ZoduzSettings& s) { s.app_version = "9.9.9"; },
       "无法获取 Zoduz 可执行文件版本映射: 未找到应用版本 9.9.9 (操作系统/架构: windows) 对应的 Zoduz 可执行文件版本映射", false},
      {"an archive whose digest does not match is removed", testing::service_archive(),
       [](ZoduzSettings& s) { s.archive_sha256["kestro-windows-1.0.6.zip"] = std::string(64, '0'); },
       "压缩包校验失败: 预期 " + std::string(64, '0') + ", 实际 ", false},
  };
  for (const auto& c : cases) {
    kestro::testing::HeadlessApp h;
    h.start();
    FakeDownloadServer server({{route, FakeFile{200, c.archive}}});
    auto settings = testing::fast_settings(1, server.base_url());
    c.adjust(settings);
    auto out = provision(h, settings);
    ASSERT_FALSE(out.result) << c.name;
    const fs::path local = h.app().paths().app_local_data;
    // Only the beginning is compared where the rest varies, such as the cause given by the zip
    // reader or the digest actually found.
    if (c.error.ends_with(": ") || c.error.ends_with("实际 ")) {
      EXPECT_TRUE(out.result.error().starts_with(c.error)) << c.name << ": " << out.result.error();
    } else {
      EXPECT_EQ(out.result.error(), c.error) << c.name;
    }
    // In these cases the rest is known after all: it is the path where the executable was
    // expected, so the whole text is checked.
    if (c.error.starts_with("解压完成但未找到可执行文件: ")) {
      EXPECT_EQ(out.result.error(), c.error + (local / "kestro-1.0.6" / "kestro.exe").string()) << c.name;
    }
    EXPECT_EQ(fs::exists(local / "kestro-windows-1.0.6.zip"), c.archive_stays) << c.name;
  }
}

TEST(Provisioning, AMatchingDigestLetsTheArchiveThrough) {
  kestro::testing::HeadlessApp h;
  h.start();
  const std::string archive = testing::service_archive();
  FakeDownloadServer server({{route, FakeFile{200, archive}}});
  kestro::testing::TempFolder scratch;
  testing::write_bytes(scratch.path() / "a.zip", archive);
  // The digest is taken from the same bytes that the server sends, so the test holds whatever the
  // archive builder puts in them.
  auto digest = sha256_of_file(scratch.path() / "a.zip");
  ASSERT_TRUE(digest) << digest.error();

  auto settings = testing::fast_settings(1, server.base_url());
  // The key is the archive's file name, not its route or its version.
  settings.archive_sha256["kestro-windows-1.0.6.zip"] = *digest;
  auto out = provision(h, settings);
  EXPECT_TRUE(out.result) << out.result.error();
}

TEST(Provisioning, ADownloadFailureIsPassedOnUnchanged) {
  kestro::testing::HeadlessApp h;
  h.start();
  FakeDownloadServer server({{route, FakeFile{404, "no"}}});
  auto out = provision(h, testing::fast_settings(1, server.base_url()));
  ASSERT_FALSE(out.result);
  // Compared in full, so a prefix added on the way up would fail here.
  EXPECT_EQ(out.result.error(), "下载失败，HTTP 状态码: 404 Not Found");
}

TEST(Unpacking, EntriesAreWrittenBelowTheFolderOrSkippedSilently) {
  kestro::testing::TempFolder dir;
  const fs::path archive = dir.path() / "a.zip";
  // What counts is where a name ends up. "a/../inside.txt" climbs no further than it went down and
  // lands in out/inside.txt, while "sub/../../climb.txt" would leave the folder. Backslashes
  // separate as well: "win\nested\file.txt" makes two folders, and "folder\" is a folder, not a
  // file.
  testing::write_bytes(archive, kestro::testing::zip_bytes({
                                   {"../escape.txt", "no"},
                                   {"/abs.txt", "no"},
                                   {"\\abs2.txt", "no"},
                                   {"C:/drive.txt", "no"},
                                   {"a/../inside.txt", "yes"},
                                   {"win\\nested\\file.txt", "nested"},
                                   {"folder\\", ""},
                                   {"deep/late/file.txt", "late"},
                                   {"empty.txt", ""},
                                   {"sub/../../climb.txt", "no"},
                               }));
  const fs::path target = dir.path() / "out";
  fs::create_directories(target);
  auto result = unzip_archive_task(archive, target);
  // Names that would leave the folder do not fail the unpack; the entries around them are still
  // written.
  ASSERT_TRUE(result) << result.error();

  struct Case {
    // Relative to out, so "../climb.txt" is the place beside it where "sub/../../climb.txt" would
    // have landed.
    const char* path;
    std::optional<std::string> content;  // none: absent
  } cases[] = {
      {"inside.txt", "yes"}, {"win/nested/file.txt", "nested"}, {"deep/late/file.txt", "late"}, {"empty.txt", ""},
      {"../escape.txt", std::nullopt}, {"../climb.txt", std::nullopt}, {"abs.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    const fs::path p = target / c.path;
    EXPECT_EQ(fs::exists(p), c.content.has_value()) << c.path;
    if (c.content && fs::exists(p)) {
      EXPECT_EQ(testing::read_bytes(p), *c.content) << c.path;
    }
  }
  EXPECT_TRUE(fs::is_directory(target / "folder"));
}

TEST(Unpacking, FailuresCarryTheirStepsText) {
  kestro::testing::TempFolder dir;
  struct Case {
    const char* name;
    std::optional<std::string> archive;  // none: the file is missing
    // Called once the target exists. One case puts a folder called it's there, with another
    // inside, so that the entry of the same name cannot be created as a file.
    std::function<void(const fs::path& target)> prepare;
    // Entry names appear quoted and escaped in the text, so it's is expected with a backslash
    // before the apostrophe.
    std::string error_prefix;
  } cases[] = {
      {"missing archive", std::nullopt, [](const fs::path&) {}, "打开压缩包失败: "},
      {"not an archive", "garbage", [](const fs::path&) {}, "解析 zip 文件失败: "},
      {"a file where a folder stands", kestro::testing::zip_bytes({{"it's", "x"}}),
       [](const fs::path& t) { fs::create_directories(t / "it's" / "inner"); }, "创建文件失败 \"it\\'s\": "},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path archive = dir.path() / ("a" + std::to_string(n) + ".zip");
    // The counter moves on only here, so archive and folder of a case share a number, and no case
    // unpacks into the folder of another.
    const fs::path target = dir.path() / ("out" + std::to_string(n++));
    fs::create_directories(target);
    if (c.archive) testing::write_bytes(archive, *c.archive);
    c.prepare(target);
    auto result = unzip_archive_task(archive, target);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << c.name << ": " << result.error();
  }
}

TEST(Unpacking, ReaderFailuresMapOntoTheirTexts) {
  struct Case {
    util::ZipStep step;
    const char* name;
    const char* expected;
  } cases[] = {
      {util::ZipStep::open_file, "", "打开压缩包失败: cause"},
      {util::ZipStep::read_directory, "", "解析 zip 文件失败: cause"},
      {util::ZipStep::open_entry, "e", "读取 zip 条目失败: cause"},
      {util::ZipStep::create_folder, "a\\b/", "创建目录失败 \"a\\\\b/\": cause"},
      {util::ZipStep::create_parent, "x/y", "创建父目录失败: cause"},
      {util::ZipStep::create_file, "tab\there", "创建文件失败 \"tab\\there\": cause"},
      {util::ZipStep::write_file, "q\"\x01", "写入文件失败 \"q\\\"\\u{1}\": cause"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unzip_error_text({c.step, c.name, "cause"}), c.expected) << c.expected;
}

}  // namespace
}  // namespace kestro::zoduz
