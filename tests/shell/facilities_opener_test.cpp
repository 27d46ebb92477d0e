#include <gtest/gtest.h>
#include <sys/stat.h>

#include "facilities_harness.hpp"
#include "shell/facilities/opener_facility.hpp"

namespace kestro::shell::testing {
namespace {

// The opener's grants as the application declares them: paths below the
// user's folders for open_path, web and mail links for both.
GrantedScopes opener_scope() {
  GrantedScopes s;
  s.command.allow = values_of(path_values({"$HOME/**", "$TEMP/**"}));
  s.global.allow = {{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
  return s;
}

// A stand-in for the system's handler: records its arguments, NUL-separated.
class OpenerTest : public ::testing::Test {
 protected:
  OpenerTest()
      : record(tree.root() / "opened"),
        h([this](App& app, const Paths& paths) {
          facilities::OpenerOptions options;
          options.program = fake_opener().string();
          facilities::register_opener_facility(app, facilities::UserFolders::resolve(paths, paths.home / ".config"),
                                               options);
        }) {
    h.grant("plugin:opener|open_url", opener_scope());
    h.grant("plugin:opener|open_path", opener_scope());
  }

  fs::path fake_opener() {
    auto script = tree.root() / "fake-opener";
    write_text(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\000' \"$a\"; done > \"" + record.string() +
                           ".part\"\nmv \"" + record.string() + ".part\" \"" + record.string() + "\"\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  // The arguments of the one run of the fake handler.
  std::vector<std::string> opened_with() {
    if (!eventually([&] { return fs::exists(record); })) return {"<never opened>"};
    std::vector<std::string> args;
    std::string text = read_text(record), current;
    for (char c : text) {
      if (c == '\0') args.push_back(std::exchange(current, {}));
      else current.push_back(c);
    }
    fs::remove(record);
    return args;
  }

  TempTree tree;
  fs::path record;
  FacilityHarness h;
};

TEST_F(OpenerTest, UrlsReachTheHandlerAsOneArgument) {
  const char* urls[] = {
      "https://example.test/search?q=$(touch pwned)&x=`id`;rm -rf ~|cat",
      "https://example.test/a b\"c'd\\e",
      "mailto:someone@example.test?subject=hi there",
  };
  auto page = h.page("home_panel");
  for (const char* url : urls) {
    auto r = page.invoke("plugin:opener|open_url", {{"url", url}});
    ASSERT_TRUE(r.ok) << url << ": " << r.json;
    EXPECT_EQ(opened_with(), std::vector<std::string>{url});
  }
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(OpenerTest, UrlsOutsideTheScopeAreRefused) {
  const char* urls[] = {"file:///etc/passwd", "javascript:alert(1)", "smb://host/share", "-x https://example.test"};
  auto page = h.page("home_panel");
  for (const char* url : urls) {
    auto r = page.invoke("plugin:opener|open_url", {{"url", url}});
    EXPECT_FALSE(r.ok) << url;
    EXPECT_EQ(r.error(), std::string("Not allowed to open url ") + url);
  }
}

TEST_F(OpenerTest, PathsAreResolvedThenJudgedThenOpened) {
  const auto home = h.paths().home;
  write_text(home / "report.pdf", "%PDF");
  fs::create_directories(home / "Documents");
  write_text(tree.root() / "outside" / "secret.txt", "s");
  fs::create_directory_symlink(tree.root() / "outside", home / "escape");
  auto page = h.page("home_panel");

  auto ok = page.invoke("plugin:opener|open_path", {{"path", (home / "Documents" / ".." / "report.pdf").string()}});
  ASSERT_TRUE(ok.ok) << ok.json;
  EXPECT_EQ(opened_with(), std::vector<std::string>{(home / "report.pdf").string()});

  struct Case {
    const char* name;
    std::string path;
  };
  const Case refused[] = {
      {"system file", "/etc/passwd"},
      {"dot-dot", (home / ".." / "outside" / "secret.txt").string()},
      {"symlink", (home / "escape" / "secret.txt").string()},
  };
  for (const auto& c : refused) {
    auto r = page.invoke("plugin:opener|open_path", {{"path", c.path}});
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.error(), "Not allowed to open path " + c.path) << c.name;
  }
}

TEST_F(OpenerTest, AnotherProgramOnlyWhenTheScopeNamesIt) {
  const auto home = h.paths().home;
  write_text(home / "notes.txt", "n");
  auto page = h.page("home_panel");

  auto url = page.invoke("plugin:opener|open_url", {{"url", "https://example.test/"}, {"with", "/bin/sh"}});
  EXPECT_EQ(url.error(), "Not allowed to open url https://example.test/ with /bin/sh");
  auto path = (home / "notes.txt").string();
  auto file = page.invoke("plugin:opener|open_path", {{"path", path}, {"with", "/bin/sh"}});
  EXPECT_EQ(file.error(), "Not allowed to open path " + path + " with /bin/sh");

  // A scope value that names the program lets it be chosen for what it admits.
  GrantedScopes s = opener_scope();
  s.command.allow.push_back({{"url", "https://example.test/*"}, {"app", fake_opener().string()}});
  h.grant("plugin:opener|open_url", s);
  auto named = page.invoke("plugin:opener|open_url", {{"url", "https://example.test/x"}, {"with", fake_opener().string()}});
  ASSERT_TRUE(named.ok) << named.json;
  EXPECT_EQ(opened_with(), std::vector<std::string>{"https://example.test/x"});
}

TEST_F(OpenerTest, AHandlerThatCannotStartIsReported) {
  FacilityHarness broken([](App& app, const Paths& paths) {
    facilities::register_opener_facility(app, facilities::UserFolders::resolve(paths, paths.home / ".config"),
                                         {"/kestro-nowhere/opener"});
  });
  broken.grant("plugin:opener|open_url", opener_scope());
  auto page = broken.page("main");
  auto r = page.invoke("plugin:opener|open_url", {{"url", "https://example.test/"}});
  EXPECT_EQ(r.error(), "failed to open https://example.test/: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kestro::shell::testing
