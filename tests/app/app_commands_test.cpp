#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/app_commands.hpp"
#include "app/dispatcher.hpp"
#include "core/app_state.hpp"
#include "support/headless_app.hpp"

using namespace kestro;
namespace fs = std::filesystem;
using util::Json;

namespace {

// The workspace command with a folder opener that writes each path it is
// given, one a line, to a file the test reads.
struct WorkspaceFixture : ::testing::Test {
  kestro::testing::HeadlessApp h;
  fs::path profile = h.root() / "profile";
  fs::path shown = h.root() / "shown.txt";
  std::shared_ptr<app::FolderOpener> opener = std::make_shared<app::FolderOpener>();

  void SetUp() override {
    const fs::path script = h.root() / "opener.sh";
    kestro::testing::write_bytes(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + shown.string() + "\"\n");
    fs::permissions(script, fs::perms::owner_all);
    opener->program = script.string();
    h.app().manage(std::make_shared<core::SharedAppState>());
    h.app().manage(opener);
    h.app().set_command_handler([this](shell::InvokeCall& call) { return app::dispatch_command(h.app(), call); });
    h.start();
    h.app().run_on_main([&] { h.app().create_window({.label = "home_panel"}); });
  }

  shell::headless::TestPage::Answer open() { return h.page("home_panel").invoke("open_workspace"); }

  // The opener runs on its own; this waits for its `count`-th line (the
  // limit only guards against a hang).
  std::string shown_lines(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
      text = kestro::testing::read_bytes(shown);
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return text;
  }
};

}  // namespace

TEST_F(WorkspaceFixture, AMissingFolderIsMadeAndShownAndAFileInItsPlaceIsLeftAlone) {
  kestro::testing::ScopedEnv user("USERPROFILE", profile.string());
  const fs::path workspace = profile / ".kestro";

  auto a = open();
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "null");
  EXPECT_TRUE(fs::is_directory(workspace));
  EXPECT_EQ(fs::status(workspace).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_TRUE(open().ok);
  EXPECT_EQ(shown_lines(2), workspace.string() + "\n" + workspace.string() + "\n");

  fs::remove(workspace);
  kestro::testing::write_bytes(workspace, "not a folder");
  ASSERT_TRUE(open().ok);
  EXPECT_EQ(shown_lines(3), (workspace.string() + "\n") + (workspace.string() + "\n") + (workspace.string() + "\n"));
  EXPECT_EQ(kestro::testing::read_bytes(workspace), "not a folder");
}

TEST_F(WorkspaceFixture, FailuresAnswerTheirTextsAndMakeNothingTheyShouldNot) {
  {
    // A profile folder whose name is no text: refused before anything is made.
    const fs::path unnamed = h.root() / "\xff\xfe-profile";
    kestro::testing::ScopedEnv user("USERPROFILE", unnamed.string());
    auto a = open();
    EXPECT_EQ(a.error(), "无法获取用户主目录");
    EXPECT_FALSE(fs::exists(unnamed));
  }
  {
    // The folder stays when the program that shows it cannot start.
    kestro::testing::ScopedEnv user("USERPROFILE", profile.string());
    opener->program = (h.root() / "no-such-opener").string();
    auto a = open();
    EXPECT_EQ(a.error(), "打开 .kestro 文件夹失败: No such file or directory (os error 2)");
    EXPECT_TRUE(fs::is_directory(profile / ".kestro"));
  }
  EXPECT_FALSE(fs::exists(shown));
}
