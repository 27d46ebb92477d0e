/*
 * Checks which files a page may read through the file commands, and what answer or error text it
 * gets. The fixture lays out a home folder, a folder outside it and links between them, then
 * grants a scope to the read and exists commands; each test invokes them from a page. A path is
 * judged by where it really leads, after links and dot-dot are resolved, while refusals repeat the
 * path as the page spelled it. The last two tests build their own harness, because the user
 * folders are resolved when the facility is registered and their settings file has to exist by
 * then.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "facilities_harness.hpp"
#include "shell/facilities/fs_facility.hpp"

namespace kestro::shell::testing {
namespace {

// The file-read scope the application grants: the home folder, the temporary
// folder and the user's folders.
GrantedScopes read_scope() {
  GrantedScopes s;
  s.command.allow = values_of(path_values({"$HOME/**", "$HOME/.dezavavi/**", "$TEMP/**", "$DOCUMENT/**", "$DOWNLOAD/**"}));
  return s;
}

// Shares one running application and one folder tree per test. The harness member comes first,
// since home and outside are taken from its paths in the constructor body.
class FsFacility : public ::testing::Test {
 protected:
  FsFacility()
      : h([](App& app, const Paths& paths) {
          // Runs while the harness is being built, before the main loop starts, so the commands
          // exist before any page can call them.
          facilities::register_fs_facility(app, facilities::UserFolders::resolve(paths, paths.home / ".config"));
        }) {
    home = h.paths().home;
    outside = h.root() / "outside";
    write_text(home / "notes.txt", "hello");
    write_text(home / ".dezavavi" / "dezavavi.json", "{}");
    write_text(outside / "secret.txt", "secret");
    // Two ways out of the home folder, through a linked folder and a linked file. The third link
    // stays inside, which shows that a link is judged by its target and not refused for being a
    // link.
    fs::create_directory_symlink(outside, home / "escape");
    fs::create_symlink(outside / "secret.txt", home / "secret-link.txt");
    fs::create_symlink(home / "notes.txt", home / "notes-link.txt");
    // Scopes are looked up by command key, so each command needs its own grant. A later grant for
    // the same key replaces this one, as some tests do.
    for (const char* key : {"plugin:fs|read_file", "plugin:fs|read_text_file", "plugin:fs|exists"})
      h.grant(key, read_scope());
  }

  FacilityHarness h;
  fs::path home, outside;
};

TEST_F(FsFacility, PathsThatResolveOutsideTheScopeAreForbidden) {
  struct Case {
    const char* name;
    std::string path;
  };
  // With home at root/home, home/missing/../../outside leads to root/outside although the folder
  // missing does not exist. In home/escape/../outside, escape leads to root/outside and dot-dot
  // goes up to root, so the file is root/outside/secret.txt. Taken as mere text that path would
  // shorten to home/outside/secret.txt, which the scope admits, so the link has to be followed
  // before dot-dot is applied.
  const Case cases[] = {
      {"dot-dot out of the home folder", (home / ".." / "outside" / "secret.txt").string()},
      {"dot-dot past a missing folder", (home / "missing" / ".." / ".." / "outside" / "secret.txt").string()},
      {"symlinked folder", (home / "escape" / "secret.txt").string()},
      {"symlinked file", (home / "secret-link.txt").string()},
      {"symlinked folder then dot-dot", (home / "escape" / ".." / "outside" / "secret.txt").string()},
      {"a system file", "/etc/passwd"},
      {"relative to the working folder", "etc/passwd"},
  };
  auto page = h.page("home_panel");
  for (const auto& c : cases)
    for (const char* command : {"plugin:fs|read_file", "plugin:fs|read_text_file", "plugin:fs|exists"}) {
      auto r = page.invoke(command, {{"path", c.path}});
      EXPECT_FALSE(r.ok) << c.name << " via " << command;
      // The text names the path as given, not the place it resolved to. The exists command gives
      // the same refusal instead of true or false, so nothing is learned about files outside the
      // scope.
      EXPECT_EQ(r.error(), "forbidden path: " + c.path) << c.name << " via " << command;
    }
}

TEST_F(FsFacility, AdmittedFilesAreRead) {
  // The explicit length is needed: the literal starts with a NUL byte, and without a length the
  // string would end there, empty.
  write_text(home / "Documents" / "bytes.bin", std::string("\x00\xff\x41", 3));
  // The literal is split because a hex escape takes in as many hex digits as follow, and b is one
  // of them.
  write_text(home / "bad-utf8.txt", "a\xff" "b");
  auto page = h.page("home_panel");

  // Without options the answer is an array of byte values, here 00 ff 41 as 0, 255 and 65.
  EXPECT_EQ(page.invoke("plugin:fs|read_file", {{"path", (home / "Documents" / "bytes.bin").string()}}).value(),
            Json::array({0, 255, 65}));
  EXPECT_EQ(page.invoke("plugin:fs|read_text_file", {{"path", (home / "notes-link.txt").string()}}).value(), Json("hello"));
  EXPECT_EQ(page.invoke("plugin:fs|read_text_file", {{"path", (home / ".dezavavi" / "dezavavi.json").string()}}).value(),
            Json("{}"));
  // The byte ff is not valid UTF-8, so the text comes back with U+FFFD in its place, which is ef
  // bf bd in UTF-8.
  EXPECT_EQ(page.invoke("plugin:fs|read_text_file", {{"path", (home / "bad-utf8.txt").string()}}).value(),
            Json("a\xef\xbf\xbd" "b"));
  // Dot-dot as such is no reason to refuse: this path goes through Documents and ends inside the
  // home folder again.
  EXPECT_EQ(page.invoke("plugin:fs|read_text_file", {{"path", (home / "Documents" / ".." / "notes.txt").string()}}).value(),
            Json("hello"));
}

TEST_F(FsFacility, ALimitedBase64ReadAnswersTheResolvedPathAndRefusesALargeFileFromItsSize) {
  write_text(home / "Downloads" / "three.bin", std::string("\x00\xff\x41", 3));
  fs::create_directories(home / ".ssh");
  write_text(home / ".ssh" / "id_test", "secret");
  // The name lies in Downloads but the bytes lie in .ssh. The scope admits both places, so the
  // read succeeds, and the path in the answer is what tells the page about the difference.
  fs::create_symlink(home / ".ssh" / "id_test", home / "Downloads" / "looks-harmless.txt");
  auto page = h.page("main");
  const Json base64 = {{"encoding", "base64"}, {"maxBytes", 3}};

  // The limit is inclusive: three bytes pass a maxBytes of 3. The bytes 00 ff 41 split into the
  // six-bit values 0, 15, 61 and 1, which Base64 writes as AP9B.
  EXPECT_EQ(page.invoke("plugin:fs|read_file", {{"path", (home / "Downloads" / "three.bin").string()}, {"options", base64}}).value(),
            (Json{{"path", (home / "Downloads" / "three.bin").string()}, {"size", 3}, {"base64", "AP9B"}}));
  // The link is followed, and the answer says where the bytes came from.
  EXPECT_EQ(page.invoke("plugin:fs|read_file", {{"path", (home / "Downloads" / "looks-harmless.txt").string()}, {"options", {{"encoding", "base64"}}}})
                .value()
                .at("path"),
            Json((home / ".ssh" / "id_test").string()));

  // Refused from the size alone: a sparse file of 4 GiB is never read.
  const auto huge = home / "Downloads" / "huge.bin";
  // resize_file needs an existing file, hence the empty write first. The ULL suffix matters as
  // well, since 4 << 30 does not fit a 32-bit int.
  write_text(huge, "");
  fs::resize_file(huge, 4ULL << 30);
  for (const char* command : {"plugin:fs|read_file", "plugin:fs|read_text_file"})
    EXPECT_EQ(page.invoke(command, {{"path", huge.string()}, {"options", {{"maxBytes", 1024}}}}).error(),
              "file too large: " + huge.string() + " (4294967296 bytes, limit 1024)")
        << command;

  // An unknown encoding and a negative limit are refused rather than ignored.
  EXPECT_FALSE(page.invoke("plugin:fs|read_file", {{"path", huge.string()}, {"options", {{"encoding", "hex"}}}}).ok);
  EXPECT_FALSE(page.invoke("plugin:fs|read_file", {{"path", huge.string()}, {"options", {{"maxBytes", -1}}}}).ok);
}

// A folder on the path swapped for a link into ~/.ssh and back, as an agent
// or another user of /tmp can do, while the file in it is read again and
// again: whatever the timing, an answer that names the Downloads file carries
// the Downloads file's bytes.
TEST_F(FsFacility, AFolderSwappedForALinkWhileItIsReadNeverLendsTheLinksBytesToThePathJudged) {
  // At the start box is a real folder and decoy a link to .ssh. Both hold a file named id_test, so
  // the same path opens either one, depending on the moment.
  const auto box = home / "Downloads" / "box";
  const auto decoy = home / "Downloads" / "decoy";
  write_text(box / "id_test", "public");
  write_text(home / ".ssh" / "id_test", "secret");
  fs::create_directory_symlink(home / ".ssh", decoy);
  const auto named = (box / "id_test").string();

  // Stops and joins the thread on each way out of the test, including a failed ASSERT that returns
  // early; destroying a thread that is still joinable would end the program. The join needs a
  // started thread, so the thread is started right after the declaration. The folder paths it uses
  // are declared earlier and so outlive it.
  struct Swapper {
    std::atomic<bool> done{false};
    std::thread thread;
    ~Swapper() {
      done = true;
      thread.join();
    }
  } swapper;
  // RENAME_EXCHANGE swaps the two names in one atomic step, so box exists at each moment, either
  // as the folder or as the link. Two plain renames would leave gaps in which reads merely find
  // nothing.
  swapper.thread = std::thread([&] {
    while (!swapper.done) ::renameat2(AT_FDCWD, box.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE);
  });
  const auto keys = (home / ".ssh" / "id_test").string();
  auto page = h.page("main");
  for (int i = 0; i < 2000; ++i) {
    auto r = page.invoke("plugin:fs|read_file", {{"path", named}, {"options", {{"encoding", "base64"}}}});
    // A read that meets the swap may fail, and that is accepted. The test judges the answers that
    // do carry bytes.
    if (!r.ok) continue;
    const Json answer = r.value();
    const auto from = answer.at("path").get<std::string>();
    ASSERT_TRUE(from == named || from == keys) << "read " << i << ": " << answer;
    // The two texts are Base64 for secret and public. Either file is a proper answer, since the
    // scope admits both; what must not happen is the path of one with the bytes of the other.
    ASSERT_EQ(answer.at("base64"), Json(from == keys ? "c2VjcmV0" : "cHVibGlj")) << "read " << i << " from " << from;
  }
}

// The system reads a path only up to a NUL byte: such a text would be judged
// and read as a different, shorter path than the one the page named.
TEST_F(FsFacility, APathHoldingANulByteIsRefused) {
  // The length of 17 keeps the leading NUL byte in the string. Cut at that byte, the path is
  // notes.txt; read as a whole, dot-dot cancels the first name and leaves .ssh/id_test.
  const std::string path = (home / "notes.txt").string() + std::string("\0/../.ssh/id_test", 17);
  auto page = h.page("main");
  for (const char* command : {"plugin:fs|read_file", "plugin:fs|read_text_file", "plugin:fs|exists"})
    EXPECT_EQ(page.invoke(command, {{"path", path}}).error(),
              std::string("invalid args `path` for command `") + command + "`: a path holds no NUL byte");
}

TEST_F(FsFacility, ExistsAnswersWithinTheScope) {
  struct Case {
    fs::path path;
    bool exists;
  };
  // Folders count as existing, and a missing parent folder gives a plain false, not an error.
  const Case cases[] = {
      {home / "notes.txt", true},
      {home / ".dezavavi", true},
      {home / "nothing.txt", false},
      {home / "nothing" / "deeper.txt", false},
  };
  auto page = h.page("main");
  for (const auto& c : cases)
    EXPECT_EQ(page.invoke("plugin:fs|exists", {{"path", c.path.string()}}).value(), Json(c.exists)) << c.path;
}

TEST_F(FsFacility, ExistsWithRealPathAnswersWhereALinkedFolderReallyLies) {
  // The real folder lies under the temporary folder, which the scope admits; elsewhere the
  // resolved path would be refused.
  const auto disk = h.paths().temp / "disk" / "Downloads";
  write_text(disk / "report.pdf", "%PDF");
  fs::create_directory_symlink(disk, home / "Downloads");
  // canonical fails on a path that does not exist, so it has to come after the file is written.
  const auto real = fs::canonical(disk);
  const Json resolve = {{"realPath", true}};
  struct Case {
    const char* name;
    fs::path path;
    Json want;
  };
  // With realPath the answer changes its type: a path text instead of true, and null instead of
  // false.
  const Case cases[] = {
      {"the linked folder", home / "Downloads", Json(real.string())},
      {"a file under it", home / "Downloads" / "report.pdf", Json((real / "report.pdf").string())},
      {"a plain folder", home / ".dezavavi", Json(fs::canonical(home / ".dezavavi").string())},
      {"nothing there", home / "Desktop", Json(nullptr)},
  };
  auto page = h.page("main");
  for (const auto& c : cases)
    EXPECT_EQ(page.invoke("plugin:fs|exists", {{"path", c.path.string()}, {"options", resolve}}).value(), c.want) << c.name;

  const auto escape = (home / "escape").string();
  // Asking for the real path does not widen the scope: the link out of the home folder is refused
  // without telling where it leads.
  EXPECT_EQ(page.invoke("plugin:fs|exists", {{"path", escape}, {"options", resolve}}).error(), "forbidden path: " + escape);
  EXPECT_FALSE(page.invoke("plugin:fs|exists", {{"path", escape}, {"options", {{"realPath", "yes"}}}}).ok);
}

TEST_F(FsFacility, OnlyRegularFilesAreRead) {
  ASSERT_EQ(::mkfifo((home / "pipe").c_str(), 0600), 0);
  fs::create_directories(home / "folder");
  auto page = h.page("home_panel");
  struct Case {
    const char* name;
    fs::path path;
  };
  // A FIFO without a writer would block a plain open; the answer must come anyway.
  const Case cases[] = {{"fifo", home / "pipe"}, {"folder", home / "folder"}};
  for (const auto& c : cases)
    for (const char* command : {"plugin:fs|read_file", "plugin:fs|read_text_file"}) {
      auto r = page.invoke(command, {{"path", c.path.string()}});
      EXPECT_FALSE(r.ok) << c.name;
      EXPECT_EQ(r.error(), "path is not a regular file: " + c.path.string()) << c.name << " via " << command;
    }
}

TEST_F(FsFacility, MissingFilesReportTheSystemsReason) {
  auto page = h.page("home_panel");
  auto path = (home / "gone.txt").string();
  auto r = page.invoke("plugin:fs|read_file", {{"path", path}});
  // The path is inside the scope, so the call gets past the scope check and reports what the
  // system said, with its text and number.
  EXPECT_EQ(r.error(), "failed to open file at path: " + path + " with error: No such file or directory (os error 2)");
}

TEST_F(FsFacility, DenyValuesWinOverAllowValues) {
  write_text(home / "private" / "key.txt", "k");
  GrantedScopes s = read_scope();
  s.global.deny = values_of(path_values({"$HOME/private/**"}));
  h.grant("plugin:fs|read_text_file", s);
  auto page = h.page("home_panel");
  auto path = (home / "private" / "key.txt").string();
  EXPECT_EQ(page.invoke("plugin:fs|read_text_file", {{"path", path}}).error(), "forbidden path: " + path);
  EXPECT_EQ(page.invoke("plugin:fs|read_text_file", {{"path", (home / "notes.txt").string()}}).value(), Json("hello"));
}

TEST_F(FsFacility, ACallWithoutScopeValuesReachesNothing) {
  // Replaces the fixture's grant. The command may still be called, but with no allow value even a
  // file in the home folder is refused.
  h.grant("plugin:fs|read_file", GrantedScopes{});
  auto page = h.page("update_window");
  auto path = (home / "notes.txt").string();
  EXPECT_EQ(page.invoke("plugin:fs|read_file", {{"path", path}}).error(), "forbidden path: " + path);
}

TEST(FsFacilityFolders, ScopeVariablesFollowTheUserDirsFile) {
  FacilityHarness h([](App& app, const Paths& paths) {
    // The settings file has to be written before resolve reads it, which is why this happens in
    // the registrar and not in the test body.
    write_text(paths.home / ".config" / "user-dirs.dirs",
               "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    facilities::register_fs_facility(app, facilities::UserFolders::resolve(paths, paths.home / ".config"));
  });
  const auto home = h.paths().home;
  write_text(home / "Dokumente" / "a.txt", "doc");
  write_text(home / "Documents" / "c.txt", "not the documents folder here");
  write_text(home / "Downloads" / "d.txt", "download");
  GrantedScopes s;
  s.command.allow = values_of(path_values({"$DOCUMENT/**", "$DOWNLOAD/**"}));
  h.grant("plugin:fs|read_text_file", s);
  auto page = h.page("main");

  EXPECT_EQ(page.invoke("plugin:fs|read_text_file", {{"path", (home / "Dokumente" / "a.txt").string()}}).value(), Json("doc"));
  EXPECT_EQ(page.invoke("plugin:fs|read_text_file", {{"path", (home / "Downloads" / "d.txt").string()}}).value(),
            Json("download"))
      << "a folder the file does not name keeps its usual place";
  auto other = (home / "Documents" / "c.txt").string();
  EXPECT_EQ(page.invoke("plugin:fs|read_text_file", {{"path", other}}).error(), "forbidden path: " + other);
}

TEST(FsFacilityFolders, PagesLearnTheFoldersTheScopeAdmits) {
  FacilityHarness h([](App& app, const Paths& paths) {
    // The configuration folder is not below home here, and the pictures folder is given as an
    // absolute path outside home: neither has to be under it.
    const auto config = paths.home.parent_path() / "xdg";
    write_text(config / "user-dirs.dirs",
               "XDG_DESKTOP_DIR=\"$HOME/桌面\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n"
               "XDG_DOCUMENTS_DIR=\"$HOME/文档\"\nXDG_PICTURES_DIR=\"" +
                   (paths.home.parent_path() / "图片").string() + "\"\n");
    facilities::register_fs_facility(app, facilities::UserFolders::resolve(paths, config));
  });
  const auto home = h.paths().home;
  const std::pair<const char*, fs::path> folders[] = {
      {"DOWNLOAD", home / "下载"},
      {"DESKTOP", home / "桌面"},
      {"DOCUMENT", home / "文档"},
      {"PICTURE", h.root() / "图片"},
      {"HOME", home},
  };
  GrantedScopes s;
  s.command.allow = values_of(path_values({"$DOWNLOAD/**", "$DESKTOP/**", "$DOCUMENT/**", "$PICTURE/**"}));
  h.grant("plugin:fs|read_text_file", s);
  auto page = h.page("main");
  for (const auto& [directory, folder] : folders) {
    // Asked before the folder is created, so the answer cannot depend on its existence.
    EXPECT_EQ(page.invoke("plugin:path|resolve_directory", {{"directory", directory}}).value(), Json(folder.string()))
        << directory << " is answered whether or not it exists";
    // The scope has no $HOME pattern, so a read directly in the home folder would be refused.
    if (std::string_view(directory) == "HOME") continue;
    // Each file holds the name of its directory, so two folders mixed up would show in the text
    // read back.
    write_text(folder / "a.txt", directory);
    EXPECT_EQ(page.invoke("plugin:fs|read_text_file", {{"path", (folder / "a.txt").string()}}).value(), Json(directory))
        << "the scope admits the folder the page was told of";
  }
  EXPECT_EQ(page.invoke("plugin:path|resolve_directory", {{"directory", "SECRETS"}}).error(), "unknown directory: SECRETS");
  EXPECT_FALSE(page.invoke("plugin:path|resolve_directory", Json::object()).ok);
}

}  // namespace
}  // namespace kestro::shell::testing
