/*
 * Checks the rules that decide which local files may be served: glob matching, expansion of folder
 * variables, percent-decoding, and their combination in AssetScope::resolve. The first tests work
 * on plain strings. The ScopeOnDisk tests build a real folder tree, because links, pipes and
 * missing files can only be judged on disk. A request passes when it decodes, its real path
 * matches a glob and it is a regular file; otherwise it is refused with 403, or 404 for a missing
 * file in scope.
 */
#include "shell/gtk/asset_scope.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace kestro::shell::gtk {
namespace {

namespace fs = std::filesystem;

TEST(GtkAssetScope, GlobsMatchWholePathsLevelByLevel) {
  struct Case {
    const char* glob;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"/tmp/**", "/tmp/a.png", true},
      {"/tmp/**", "/tmp/a/b/c.txt", true},
      {"/tmp/**", "/tmp/.hidden/x", true},
      {"/tmp/**", "/tmpx/a.png", false},
      {"/tmp/**", "/var/tmp/a.png", false},
      {"/home/u/**", "/home/user/a", false},
      {"/home/u/*.png", "/home/u/a.png", true},
      {"/home/u/*.png", "/home/u/sub/a.png", false},
      {"/home/u/**/*.png", "/home/u/a.png", true},
      {"/home/u/**/*.png", "/home/u/x/y/a.png", true},
      {"/home/u/**/*.png", "/home/u/x/y/a.jpg", false},
      {"/a/?.txt", "/a/b.txt", true},
      {"/a/?.txt", "/a/bb.txt", false},
      {"/with\\*star/**", "/with*star/f", true},
      {"/with\\*star/**", "/withXstar/f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.glob, c.path), c.match) << c.glob << " vs " << c.path;
}

TEST(GtkAssetScope, VariablesExpandToTheirFoldersAndUnknownFoldersDropTheirEntries) {
  ScopeFolders folders;
  folders.temp = "/tmp/";
  folders.home = "/home/u";
  folders.document = "/home/u/Docs";
  folders.picture = "/home/u/Bilder [alt]";
  // download and desktop unknown
  const std::vector<std::string> globs = {"$TEMP/**",     "/tmp/**",      "$HOME/**",     "$DOCUMENT/**",
                                          "$DOWNLOAD/**", "$DESKTOP/**", "$PICTURE/**", "$HOMEX/**"};
  const std::vector<std::string> expected = {"/tmp/**",        "/tmp/**", "/home/u/**", "/home/u/Docs/**",
                                             "/home/u/Bilder \\[alt]/**", "$HOMEX/**"};
  EXPECT_EQ(expand_scope_globs(globs, folders), expected);
  // A bracket in a folder name is literal, not a character class.
  AssetScope scope(expand_scope_globs({"$PICTURE/**"}, folders));
  EXPECT_TRUE(scope.allows("/home/u/Bilder [alt]/p.png"));
  // Read as a character class, [alt] would match the single letter a. This path would then be
  // allowed and the real folder refused.
  EXPECT_FALSE(scope.allows("/home/u/Bilder a/p.png"));
}

TEST(GtkAssetScope, PercentDecodingRefusesMalformedEscapesAndNul) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // Hex digits may be in either case. One bad escape refuses the whole text, and so does an
  // encoded NUL, at which C file functions would end the path early.
  const Case cases[] = {
      {"%2Fhome%2Fu%2Fa.png", "/home/u/a.png"},
      {"plain/path", "plain/path"},
      {"%e4%b8%ad", "\xe4\xb8\xad"},
      {"bad%2", std::nullopt},
      {"bad%zz", std::nullopt},
      {"nul%00byte", std::nullopt},
      {"%", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

// Builds a fresh tree for each test: a scope folder with files, a subfolder, a pipe and a link
// leading out, a folder outside the scope, and an alias link to the scope folder.
class ScopeOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern needs a writable buffer.
    std::string pattern = (fs::temp_directory_path() / "kestro-scope-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    fs::create_directories(root_ / "inside" / "sub");
    fs::create_directories(root_ / "outside");
    std::ofstream(root_ / "inside" / "a.png") << "png";
    std::ofstream(root_ / "inside" / "sub" / "b.txt") << "txt";
    std::ofstream(root_ / "outside" / "secret.txt") << "secret";
    fs::create_symlink(root_ / "outside" / "secret.txt", root_ / "inside" / "link-out.txt");
    fs::create_symlink(root_ / "inside", root_ / "alias");
    ::mkfifo((root_ / "inside" / "fifo").c_str(), 0600);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Gives the request form with the whole path in one segment: /tmp/a becomes /%2Ftmp%2Fa. The
  // first slash is the URL's own, and the path's slashes are encoded.
  static std::string encoded(const fs::path& p) {
    std::string out = "/";
    // The bytes are taken as unsigned because isalnum is undefined for negative values, which
    // bytes above 127 would be with a signed char.
    for (unsigned char c : p.string()) {
      if (std::isalnum(c) || c == '.' || c == '-' || c == '_') out += static_cast<char>(c);
      else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  }
  fs::path root_;
};

TEST_F(ScopeOnDisk, OnlyRegularFilesInsideTheScopeResolve) {
  AssetScope scope({(root_ / "inside").string() + "/**"});
  struct Case {
    const char* name;
    std::string request;
    int refusal;  // 0: served
  };
  // A file missing inside the scope gives 404, while a path outside gives 403 even where the file
  // exists. The pipe must be refused before it is opened for reading, as that would block until a
  // writer came.
  const Case cases[] = {
      {"file, whole path encoded", encoded(root_ / "inside" / "a.png"), 0},
      {"file, plain path", (root_ / "inside" / "sub" / "b.txt").string(), 0},
      {"dot-dot out of the scope", encoded(root_ / "inside" / ".." / "outside" / "secret.txt"), 403},
      {"symlink leading out", encoded(root_ / "inside" / "link-out.txt"), 403},
      {"outside the scope", encoded(root_ / "outside" / "secret.txt"), 403},
      {"system file", encoded("/etc/passwd"), 403},
      {"missing file inside", encoded(root_ / "inside" / "nope.png"), 404},
      {"folder", encoded(root_ / "inside" / "sub"), 403},
      {"named pipe", encoded(root_ / "inside" / "fifo"), 403},
      {"encoded NUL", encoded(root_ / "inside" / "a.png") + "%00.txt", 403},
  };
  for (const auto& c : cases) {
    auto r = scope.resolve(c.request);
    if (c.refusal == 0) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      // The result is a real path, and the temporary folder may itself lie behind a link, so the
      // prefix is made canonical before comparing.
      EXPECT_TRUE(r->string().starts_with(fs::canonical(root_ / "inside").string())) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name << " resolved to " << r->string();
      EXPECT_EQ(r.error().status, c.refusal) << c.name << ": " << r.error().message;
    }
  }
}

TEST_F(ScopeOnDisk, ScopeUnderASymlinkedFolderMatchesTheRealPaths) {
  // The scope names the folder through a link; requests resolve to the real path.
  AssetScope scope({(root_ / "alias").string() + "/**"});
  auto through_link = scope.resolve(encoded(root_ / "alias" / "a.png"));
  ASSERT_TRUE(through_link) << through_link.error().message;
  // The answer names the file under inside, not under alias, although both the scope and the
  // request used the link.
  EXPECT_EQ(*through_link, fs::canonical(root_ / "inside" / "a.png"));
  EXPECT_FALSE(scope.resolve(encoded(root_ / "outside" / "secret.txt")));
}

}  // namespace
}  // namespace kestro::shell::gtk
