#include <gtest/gtest.h>

#include <map>

#include "facilities_harness.hpp"
#include "shell/facilities/path_scope.hpp"
#include "shell/facilities/url_scope.hpp"
#include "shell/facilities/user_folders.hpp"

namespace kestro::shell::testing {
namespace {

using facilities::PathGlob;
using facilities::UrlPattern;
using facilities::UserFolders;

// Folders that do not exist, so their names are taken as they are.
UserFolders folders() {
  UserFolders f;
  f.by_variable["HOME"] = "/kestro-nowhere/u";
  f.by_variable["TEMP"] = "/kestro-nowhere/tmp";
  f.by_variable["ODD"] = "/kestro-nowhere/[odd]*";
  return f;
}

TEST(PathGlob, MatchesBySegments) {
  struct Case {
    const char* glob;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"$HOME/**", "/kestro-nowhere/u/a", true},
      {"$HOME/**", "/kestro-nowhere/u/a/b/c.txt", true},
      {"$HOME/**", "/kestro-nowhere/u/.dezavavi/dezavavi.json", true},
      {"$HOME/**", "/kestro-nowhere/u2/a", false},
      {"$HOME/**", "/kestro-nowhere/a", false},
      {"$HOME/*.txt", "/kestro-nowhere/u/a.txt", true},
      {"$HOME/*.txt", "/kestro-nowhere/u/d/a.txt", false},
      {"$HOME/**/*.png", "/kestro-nowhere/u/a.png", true},
      {"$HOME/**/*.png", "/kestro-nowhere/u/x/y/a.png", true},
      {"$HOME/**/*.png", "/kestro-nowhere/u/x/a.jpg", false},
      {"$HOME/.dezavavi/**", "/kestro-nowhere/u/.dezavavi/workspace/x", true},
      {"$HOME/.dezavavi/**", "/kestro-nowhere/u/.ssh/id_ed25519", false},
      {"$TEMP/**", "/kestro-nowhere/tmp/upload.png", true},
      {"/kestro-nowhere/fixed/**", "/kestro-nowhere/fixed/a", true},
      {"/kestro-nowhere/fixed/**", "/kestro-nowhere/fixedx/a", false},
      // A folder's own name is literal, even when it holds glob characters.
      {"$ODD/**", "/kestro-nowhere/[odd]*/a", true},
      {"$ODD/**", "/kestro-nowhere/o/a", false},
  };
  for (const auto& c : cases) {
    auto g = PathGlob::compile(c.glob, folders());
    ASSERT_TRUE(g) << c.glob;
    EXPECT_EQ(g->matches(c.path), c.matches) << c.glob << " ~ " << c.path;
  }
}

TEST(PathGlob, UnknownVariablesAndRelativeGlobsAdmitNothing) {
  for (const char* glob : {"$APPDATA/**", "relative/**", "**", "$HOMEX/**"})
    EXPECT_FALSE(PathGlob::compile(glob, folders())) << glob;
}

TEST(PathGlob, FixedFoldersAreResolvedLikeThePathsAreMatched) {
  TempTree t;
  fs::create_directories(t.root() / "real");
  fs::create_directory_symlink(t.root() / "real", t.root() / "alias");
  UserFolders f;
  f.by_variable["HOME"] = t.root() / "alias";
  auto g = PathGlob::compile("$HOME/**", f);
  ASSERT_TRUE(g);
  write_text(t.root() / "real" / "x.txt", "x");
  EXPECT_TRUE(g->matches(facilities::canonicalise(t.root() / "alias" / "x.txt").path));
}

TEST(Canonicalise, ResolvesWhatExistsAndAppliesTheRestByName) {
  TempTree t;
  fs::create_directories(t.root() / "a");
  fs::create_directory_symlink(t.root() / "a", t.root() / "link");
  struct Case {
    fs::path given;
    fs::path expected;
    bool resolved;
  };
  const Case cases[] = {
      {t.root() / "link", t.root() / "a", true},
      {t.root() / "link" / ".." / "a", t.root() / "a", true},
      {t.root() / "link" / "new.txt", t.root() / "a" / "new.txt", false},
      {t.root() / "missing" / ".." / ".." / "x", t.root().parent_path() / "x", false},
  };
  for (const auto& c : cases) {
    auto r = facilities::canonicalise(c.given);
    EXPECT_EQ(r.path, c.expected) << c.given;
    EXPECT_EQ(r.resolved(), c.resolved) << c.given;
  }
}

TEST(UrlPattern, MatchesByParts) {
  struct Case {
    const char* pattern;
    const char* url;
    bool matches;
  };
  const Case cases[] = {
      {"http://127.0.0.1:18789", "http://127.0.0.1:18789/v1/chat/completions", true},
      {"http://127.0.0.1:18789", "http://127.0.0.1:18925/api", false},
      {"http://127.0.0.1:18789", "http://127.0.0.1/", false},
      {"http://127.0.0.1:18789", "http://127.0.0.1:18789@elsewhere.test/", false},
      {"http://*", "http://example.test/x?y=1", true},
      {"http://*", "http://example.test:80/", true},
      {"http://*", "http://example.test:8080/", false},
      {"http://*", "https://example.test/", false},
      {"http://*:*", "http://example.test:8080/", true},
      {"http://*:*", "http://example.test/", true},
      {"http://127.0.0.1:*", "http://127.0.0.1:18925/api/models", true},
      {"http://127.0.0.1:*", "http://127.0.0.2:18925/", false},
      {"http://localhost:*", "HTTP://LocalHost:1420/", true},
      {"https://*.example.test/*", "https://api.example.test/v1", true},
      {"https://*.example.test/*", "https://example.test/", false},
      {"https://*.example.test/*", "https://api.example.test.evil.test/", false},
      {"https://api.example.test/v1/*", "https://api.example.test/v2/x", false},
      {"https://api.example.test/", "https://api.example.test/any/path", true},
      {"http://[::1]:*", "http://[::1]:8080/", true},
  };
  for (const auto& c : cases) {
    auto p = UrlPattern::compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    auto u = facilities::parse_url(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error();
    EXPECT_EQ(p->matches(*u), c.matches) << c.pattern << " ~ " << c.url;
  }
}

TEST(UrlPattern, TextsThatAreNoUrlAreRefusedByTheParser) {
  for (const char* url : {"not a url", "", "http://"}) EXPECT_FALSE(facilities::parse_url(url)) << url;
}

TEST(OpenerUrlScope, PatternsCoverTheWholeText) {
  GrantedScopes s;
  s.global.allow = {{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
  s.global.deny = {{{"url", "https://blocked.test/*"}}};
  struct Case {
    const char* url;
    bool admitted;
  };
  const Case cases[] = {
      {"https://example.test/a?b=c", true},
      {"http://127.0.0.1:18925/", true},
      {"mailto:someone@example.test", true},
      {"tel:+123", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.test/", false},
      {"https://blocked.test/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(facilities::url_text_admitted(s, c.url), c.admitted) << c.url;
}

TEST(UserDirsFile, NamesFoldersBelowHomeOrAbsolute) {
  const char* text =
      "# comment\n"
      "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
      "XDG_DOWNLOAD_DIR=\"/data/downloads\"\n"
      "XDG_MUSIC_DIR=\"$HOME/\"\n"
      "XDG_PICTURES_DIR=relative/unquoted\n"
      "XDG_VIDEOS_DIR=\"$HOMEWORK/x\"\n"
      "XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"\r\n";
  auto dirs = facilities::parse_user_dirs(text, "/home/u");
  std::map<std::string, fs::path> expected{
      {"XDG_DESKTOP_DIR", "/home/u/Schreibtisch"},
      {"XDG_DOWNLOAD_DIR", "/data/downloads"},
      {"XDG_MUSIC_DIR", "/home/u"},
      {"XDG_DOCUMENTS_DIR", "/home/u/My \"Docs\""},
  };
  EXPECT_EQ(dirs, expected);
}

// Resolves the folders with `entry` as the user-dirs file's download folder
// and checks what "$DOWNLOAD" becomes (nothing: the variable is unknown) and
// that "$DOWNLOAD/**" then admits none of `outside`.
void expect_download(const fs::path& config, const fs::path& home, const std::string& entry,
                     const std::optional<fs::path>& want, std::initializer_list<fs::path> outside, const char* name) {
  write_text(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + entry + "\"\n");
  Paths p;
  p.home = home;
  const auto f = UserFolders::resolve(p, config);
  EXPECT_EQ(f.find("DOWNLOAD"), want) << name;
  auto glob = PathGlob::compile("$DOWNLOAD/**", f);
  EXPECT_EQ(glob.has_value(), want.has_value()) << name;
  if (!glob) return;
  for (const auto& path : outside) EXPECT_FALSE(glob->matches(facilities::canonicalise(path).path)) << name << ": " << path;
}

// An entry at the home folder or above it, by name or where it really lies,
// would turn "$DOWNLOAD/**" into the whole home or the whole system: it is
// passed over, and a usual folder that lies there leaves the variable unknown.
TEST(UserDirsFile, NoEntryWidensAFolderToTheHomeFolderOrAbove) {
  TempTree t;
  const auto real_home = t.root() / "real-home";
  const auto home = t.root() / "home";  // $HOME is a link here
  const auto disk = t.root() / "disk" / "Downloads";
  fs::create_directories(real_home / "Stuff");
  fs::create_directories(disk);
  fs::create_directory_symlink(real_home, home);
  write_text(real_home / "notes.txt", "n");
  write_text(t.root() / "beside.txt", "b");
  const auto usual = home / "Downloads";
  struct Case {
    const char* name;
    std::string entry;
    std::optional<fs::path> link;  // what ~/Downloads links to, if it is a link
    std::optional<fs::path> want;  // nothing: the variable is unknown
  };
  const Case cases[] = {
      {"the home folder", "$HOME", {}, usual},
      {"the home folder with a slash", "$HOME/", {}, usual},
      {"the root", "/", {}, usual},
      {"the folder above home", t.root().string(), {}, usual},
      {"back up to home", "$HOME/Downloads/..", {}, usual},
      {"home's real path while $HOME is a link", real_home.string(), {}, usual},
      {"a folder linked to the home folder", "$HOME/Downloads", home, std::nullopt},
      {"a folder linked to the root", "$HOME/Downloads", fs::path("/"), std::nullopt},
      {"dot-dot within home: where it lies", "$HOME/x/../Stuff", {}, real_home / "Stuff"},
      {"another disk", disk.string(), {}, disk},
      {"a folder linked to another disk", "$HOME/Downloads", disk, usual},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(real_home / "Downloads", ec);
    if (c.link) fs::create_directory_symlink(*c.link, real_home / "Downloads");
    expect_download(t.root() / "config", home, c.entry, c.want,
                    {home / "notes.txt", t.root() / "beside.txt", fs::path("/etc/hostname")}, c.name);
  }
}

// The user-dirs file is written by any program of the user's: an entry that
// names a hidden folder below home (the keys in ~/.ssh, ~/.gnupg, the
// store's key in ~/.config), one of the kernel's folders (another
// process's environment in /proc) or the session's runtime folder (registry
// credentials, the keyring's socket), by name or where it really lies, is
// passed over, and a usual folder that lies there leaves the variable unknown.
TEST(UserDirsFile, NoEntryNamesAHiddenFolderBelowHomeOrASystemFolder) {
  TempTree t;
  const auto real_home = t.root() / "real-home";
  const auto home = t.root() / "home";  // $HOME is a link here
  fs::create_directories(real_home / ".ssh");
  fs::create_directories(real_home / ".config" / "com.kestro.ai");
  fs::create_directories(t.root() / ".disk" / "Downloads");
  fs::create_directory_symlink(real_home, home);
  write_text(real_home / ".ssh" / "id_ed25519", "k");
  write_text(real_home / ".config" / "com.kestro.ai" / "store.key", "k");
  const auto usual = home / "Downloads";
  struct Case {
    const char* name;
    std::string entry;
    std::map<std::string, fs::path> links;  // folders of the real home folder that are links, and where to
    std::optional<fs::path> want;           // nothing: the variable is unknown
  };
  const Case cases[] = {
      {"~/.ssh", "$HOME/.ssh", {}, usual},
      {"~/.gnupg", "$HOME/.gnupg", {}, usual},
      {"~/.config", "$HOME/.config", {}, usual},
      {"a folder below a hidden one", "$HOME/.config/docs", {}, usual},
      {"~/.ssh by the home folder's real path", (real_home / ".ssh").string(), {}, usual},
      {"~/.ssh reached by dot-dot", "$HOME/x/../.ssh", {}, usual},
      {"a plain name linked to ~/.ssh", "$HOME/Docs", {{"Docs", real_home / ".ssh"}}, usual},
      {"a hidden name linked to a plain folder", "$HOME/.docs", {{".docs", t.root() / ".disk" / "Downloads"}}, usual},
      {"~/Downloads linked to ~/.config", "$HOME/Downloads", {{"Downloads", real_home / ".config"}}, std::nullopt},
      {"/proc", "/proc", {}, usual},
      {"/proc/self", "/proc/self", {}, usual},
      {"/sys", "/sys", {}, usual},
      {"/dev", "/dev", {}, usual},
      {"a folder in /dev", "/dev/shm", {}, usual},
      {"a plain name linked to /proc/self", "$HOME/Kern", {{"Kern", "/proc/self"}}, usual},
      {"~/Downloads linked to /proc", "$HOME/Downloads", {{"Downloads", "/proc"}}, std::nullopt},
      {"the session's runtime folder", "/run/user/4242", {}, usual},
      {"a folder in the session's runtime folder", "/run/user/4242/containers", {}, usual},
      {"/run, which holds the sessions' folders", "/run", {}, usual},
      // A link is followed only to a folder that is there: the sessions' folder itself.
      {"a plain name linked to the sessions' runtime folders", "$HOME/Run", {{"Run", "/run/user"}}, usual},
      {"~/Downloads linked to the sessions' runtime folders", "$HOME/Downloads", {{"Downloads", "/run/user"}},
       std::nullopt},
      {"removable media", "/run/media/u/USB", {}, fs::path("/run/media/u/USB")},
      {"a dotted name that is no hidden folder", "$HOME/my.docs", {}, home / "my.docs"},
      {"a hidden folder outside the home folder", (t.root() / ".disk" / "Downloads").string(), {}, t.root() / ".disk" / "Downloads"},
      {"a name that only starts like a kernel folder", "/procedures", {}, fs::path("/procedures")},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    for (const char* name : {"Docs", ".docs", "Downloads", "Kern", "Run"}) fs::remove(real_home / name, ec);
    for (const auto& [name, target] : c.links) fs::create_directory_symlink(target, real_home / name);
    expect_download(t.root() / "config", home, c.entry, c.want,
                    {home / ".ssh" / "id_ed25519", home / ".config" / "com.kestro.ai" / "store.key",
                     fs::path("/proc/self/environ")},
                    c.name);
  }
}

}  // namespace
}  // namespace kestro::shell::testing
