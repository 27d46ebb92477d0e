// Where the user's folders are, from the environment: HOME and the XDG
// folders count only when they hold an absolute path (a relative one would
// name another folder for every working folder), and without HOME the
// account's entry serves the home and the profile folder alike. TMPDIR
// follows the same rule.
#include "platform/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace kestro::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

TEST(UserDirs, HomeProfileAndDataFoldersFromATableOfEnvironments) {
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_TRUE(pw && pw->pw_dir && fs::path(pw->pw_dir).is_absolute()) << "this account has no home in its entry";
  const fs::path account = pw->pw_dir;
  struct Case {
    const char* name;
    std::optional<std::string> home, userprofile, data_home;
    fs::path expected_home, expected_profile, expected_data;
  };
  const Case cases[] = {
      {"an absolute HOME", "/h/me", std::nullopt, std::nullopt, "/h/me", "/h/me", "/h/me/.local/share"},
      {"a relative HOME", "rel/me", std::nullopt, std::nullopt, account, account, account / ".local/share"},
      {"a HOME of a dot", ".", std::nullopt, std::nullopt, account, account, account / ".local/share"},
      {"an empty HOME", "", std::nullopt, std::nullopt, account, account, account / ".local/share"},
      {"no HOME", std::nullopt, std::nullopt, std::nullopt, account, account, account / ".local/share"},
      {"USERPROFILE before HOME", "/h/me", "/p/me", std::nullopt, "/h/me", "/p/me", "/h/me/.local/share"},
      {"USERPROFILE without HOME", std::nullopt, "/p/me", std::nullopt, account, "/p/me", account / ".local/share"},
      {"an absolute XDG_DATA_HOME", "/h/me", std::nullopt, "/d/ata", "/h/me", "/h/me", "/d/ata"},
      {"a relative XDG_DATA_HOME", "/h/me", std::nullopt, "d/ata", "/h/me", "/h/me", "/h/me/.local/share"},
      {"a relative HOME and XDG_DATA_HOME", "rel/me", std::nullopt, "d/ata", account, account,
       account / ".local/share"},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    ScopedEnv profile("USERPROFILE", c.userprofile);
    ScopedEnv data("XDG_DATA_HOME", c.data_home);
    EXPECT_EQ(home_dir(), std::optional<fs::path>(c.expected_home)) << c.name;
    EXPECT_EQ(user_profile_dir(), std::optional<fs::path>(c.expected_profile)) << c.name;
    EXPECT_EQ(xdg_data_home(), c.expected_data) << c.name;
  }
}

// The temporary folder holds the single-instance fallback among others: a
// relative TMPDIR would give every working folder one of its own, and two
// starts from two folders would both run.
TEST(UserDirs, TemporaryFolderFromATableOfEnvironments) {
  struct Case {
    const char* name;
    std::optional<std::string> tmpdir;
    fs::path expected;
  };
  const Case cases[] = {
      {"an absolute TMPDIR", "/t/mp", "/t/mp"},
      {"a relative TMPDIR", "t/mp", "/tmp"},
      {"an empty TMPDIR", "", "/tmp"},
      {"no TMPDIR", std::nullopt, "/tmp"},
  };
  for (const auto& c : cases) {
    ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(temp_dir(), c.expected) << c.name;
    EXPECT_EQ(xdg_runtime_dir(), c.expected / ("kestro-runtime-" + std::to_string(::getuid()))) << c.name;
  }
}

}  // namespace
}  // namespace kestro::platform
