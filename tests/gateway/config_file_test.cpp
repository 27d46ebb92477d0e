/*
 * Covers the life of the configuration file: where it is found, how strictly it is parsed, the
 * form it is written in and what a save keeps. The tests work on real files and compare bytes,
 * modes and owners, since a later load would not show such differences. Load and save take a
 * wording, which chooses between two sets of error prefixes. The last test edits from two threads
 * at once to show that neither edit undoes the other.
 */
#include <pwd.h>
#include <unistd.h>
#include <sys/stat.h>

#include <thread>

#include "gateway/agent_workspace.hpp"
#include "gateway/config_file.hpp"
#include "gateway/config_paths.hpp"
#include "gateway/credentials.hpp"
#include "gateway_test_support.hpp"

using namespace kestro::gateway;
using namespace gateway_test;

namespace {

// Loads and saves with no edit between, so the bytes returned show the writer's form alone. The
// checks are EXPECT and not ASSERT because ASSERT needs a function that returns void.
std::string rewritten(const fs::path& file) {
  auto doc = load_dezavavi_config(file, ConfigWording::plain);
  EXPECT_TRUE(doc.has_value()) << doc.error();
  EXPECT_TRUE(save_dezavavi_config(file, *doc, ConfigWording::plain).has_value());
  return read_bytes(file);
}

}  // namespace

TEST(ConfigFile, PrettyFormMatchesTheGoldenFile) {
  GatewayFolders f;
  // The fixture is copied into the user's folder first, because the save overwrites the file it is
  // given.
  f.write_user(read_bytes(fixtures / "pretty_input.json"));
  EXPECT_EQ(rewritten(f.user_config()), read_bytes(fixtures / "pretty_expected.json"));
}

TEST(ConfigFile, PrettyFormOfSmallDocuments) {
  struct Case {
    const char* name;
    const char* input;
    const char* written;
  } cases[] = {
      {"members sorted, nested empties", R"({"b":1,"a":[true,{}]})",
       "{\n  \"a\": [\n    true,\n    {}\n  ],\n  \"b\": 1\n}"},
      {"empty object", " {} ", "{}"},
      {"empty array at top", "[]", "[]"},
      {"integer stays integer", R"({"gateway":{"port":18789}})", "{\n  \"gateway\": {\n    \"port\": 18789\n  }\n}"},
      {"solidus and non-ASCII unescaped", R"({"u":"\/\u00e9"})", "{\n  \"u\": \"/\xC3\xA9\"\n}"},
      {"control characters", R"({"c":"\u0000\u0007\b\u000b"})", "{\n  \"c\": \"\\u0000\\u0007\\b\\u000b\"\n}"},
  };
  for (const auto& c : cases) {
    GatewayFolders f;
    f.write_user(c.input);
    EXPECT_EQ(rewritten(f.user_config()), c.written) << c.name;
  }
}

// Asks the account database, not the environment, so the value still holds while HOME is changed.
// An account without an entry gives an empty string.
std::string account_home() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

TEST(ConfigFile, ProfileFolderComesFromTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> userprofile;
    std::optional<std::string> home;
    std::optional<std::string> expected_root;  // none: no profile folder
  } cases[] = {
      {"HOME alone", std::nullopt, "/h/home", "/h/home"},
      {"USERPROFILE wins", "/h/profile", "/h/home", "/h/profile"},
      {"USERPROFILE alone", "/h/profile", std::nullopt, "/h/profile"},
      {"empty USERPROFILE is passed over", "", "/h/home", "/h/home"},
      // Without either, the account's entry names the home folder.
      {"neither set", std::nullopt, std::nullopt, account_home()},
      {"both empty", "", "", account_home()},
      {"a relative HOME is passed over", std::nullopt, "h/ome", account_home()},
  };
  for (const auto& c : cases) {
    // An absent value stands for an unset variable and an empty string for one that is set but
    // empty. The lookup must pass over both, so the table has a row for each.
    ScopedEnv p("USERPROFILE", c.userprofile);
    ScopedEnv h("HOME", c.home);
    auto path = dezavavi_config_path();
    auto workspace = read_agent_workspace();
    if (!c.expected_root) {
      ASSERT_FALSE(path.has_value()) << c.name;
      EXPECT_EQ(path.error(), "无法获取用户主目录") << c.name;
      EXPECT_EQ(workspace.error(), "无法获取用户主目录") << c.name;
      EXPECT_EQ(set_api_key("k").error(), "无法获取用户主目录") << c.name;
      EXPECT_EQ(set_feishu_config("a", "b").error(), "无法获取用户主目录") << c.name;
      continue;
    }
    ASSERT_TRUE(path.has_value()) << c.name;
    EXPECT_EQ(*path, fs::path(*c.expected_root) / ".dezavavi" / "dezavavi.json") << c.name;
    // With the fallback rows the path lies in the real account's home, which may hold a real
    // configuration. The workspace error can be foretold only when no file is there.
    if (!fs::exists(*path)) {
      EXPECT_EQ(workspace.error(), "配置文件不存在: " + path->string()) << c.name;
    }
  }
}

TEST(ConfigFile, TemplateCopyLivesInTheResourceFolder) {
  GatewayFolders f;
  TestApp app(f);
  // Here the file name itself starts with a dot and lies directly in the resource folder, while
  // the user's copy is "dezavavi.json" inside a ".dezavavi" folder.
  EXPECT_EQ(template_config_path(app.app()).value(), f.resources() / ".dezavavi.json");
}

// This loader is strict: it refuses the byte-order mark and the trailing comma that
// read_agent_workspace accepts. The row with 100,000 open brackets must end as an ordinary parse
// error and not exhaust the stack.
TEST(ConfigFile, LoadFailuresInBothWordings) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: nothing at the path
    bool folder = false;
    const char* plain_prefix;
    const char* user_prefix;
  } cases[] = {
      {"missing", std::nullopt, false, "配置文件不存在: ", "用户配置文件不存在: "},
      {"folder in the file's place", std::nullopt, true, "读取配置文件失败: ", "读取用户配置文件失败: "},
      {"not UTF-8", std::string("{\"a\":\"\xFF\"}"), false, "读取配置文件失败: ", "读取用户配置文件失败: "},
      {"byte-order mark", std::string("\xEF\xBB\xBF{}"), false, "解析 JSON 失败: ", "解析用户配置文件失败: "},
      {"trailing comma", std::string(R"({"a":1,})"), false, "解析 JSON 失败: ", "解析用户配置文件失败: "},
      {"empty file", std::string(), false, "解析 JSON 失败: ", "解析用户配置文件失败: "},
      {"two values", std::string("{} {}"), false, "解析 JSON 失败: ", "解析用户配置文件失败: "},
      {"nested far too deep", "{\"a\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}", false,
       "解析 JSON 失败: ", "解析用户配置文件失败: "},
  };
  for (const auto& c : cases) {
    GatewayFolders f;
    if (c.content) f.write_user(*c.content);
    if (c.folder) fs::create_directories(f.user_config());
    auto plain = load_dezavavi_config(f.user_config(), ConfigWording::plain);
    auto user = load_dezavavi_config(f.user_config(), ConfigWording::user);
    ASSERT_FALSE(plain.has_value()) << c.name;
    ASSERT_FALSE(user.has_value()) << c.name;
    EXPECT_TRUE(plain.error().starts_with(c.plain_prefix)) << c.name << ": " << plain.error();
    EXPECT_TRUE(user.error().starts_with(c.user_prefix)) << c.name << ": " << user.error();
    // For a missing file the message is known in full, prefix plus path. The other failures end in
    // details of the reader or parser, so they are matched by prefix.
    if (!c.content && !c.folder) {
      EXPECT_EQ(plain.error(), c.plain_prefix + f.user_config().string()) << c.name;
      EXPECT_FALSE(fs::exists(f.user_config().parent_path())) << c.name << ": nothing is created";
    }
  }
}

TEST(ConfigFile, DeepButOrdinaryNestingStillEdits) {
  GatewayFolders f;
  // One hundred levels must pass the depth limit that the row with 100,000 exceeds, and must
  // survive the save as well as the load.
  const std::string deep = std::string(100, '[') + "1" + std::string(100, ']');
  f.write_user(R"({"models":{"providers":{"kestro":{}}},"x":)" + deep + "}");
  ASSERT_TRUE(set_api_key("k").has_value());
  // The values are compared after parsing, since the save spreads the brackets over many indented
  // lines.
  EXPECT_EQ(Json::parse(f.user_text())["x"], Json::parse(deep));
}

TEST(ConfigFile, SaveKeepsAPrivateFilePrivateAndWritesThroughALink) {
  GatewayFolders f;
  f.write_user(R"({"b":1})");
  ::chmod(f.user_config().c_str(), 0600);
  // A save that put a new file in place of the old one would get its mode from the process
  // defaults, so 0600 has to be carried over on purpose.
  ASSERT_TRUE(save_dezavavi_config(f.user_config(), Json{{"a", 1}}, ConfigWording::plain).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(f.user_config().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const fs::path real = f.root() / "elsewhere" / "real.json";
  write_bytes(real, "{}");
  fs::remove(f.user_config());
  fs::create_symlink(real, f.user_config());
  // If the save replaced the path it was given, the link would become a plain file and real.json
  // would still hold "{}". The two checks below cover both halves: the link remains, and its
  // target has the new text.
  ASSERT_TRUE(save_dezavavi_config(f.user_config(), Json{{"c", 3}}, ConfigWording::user).has_value());
  EXPECT_TRUE(fs::is_symlink(f.user_config()));
  EXPECT_EQ(read_bytes(real), "{\n  \"c\": 3\n}");
}

// The file holds API keys: an edit never opens it to more people, nor hands
// it to the editing user.
TEST(ConfigFile, SaveKeepsTheFilesProtectionAndOwner) {
  struct Case {
    const char* name;
    std::optional<mode_t> old_mode;  // none: the save creates the file
    mode_t expected;
  } cases[] = {
      {"shared with the group for reading", 0640, 0640},
      {"shared with the group for writing", 0660, 0660},
      {"new file", std::nullopt, 0600},
  };
  for (const auto& c : cases) {
    GatewayFolders f;
    f.write_user(R"({"b":1})");
    if (c.old_mode) {
      ASSERT_EQ(::chmod(f.user_config().c_str(), *c.old_mode), 0) << c.name;
      // Giving a file to another user needs root, so the owner is tested only in a root run. The
      // id differs from root's 0, so a file left to the saving user would be noticed.
      if (::geteuid() == 0) {
        ASSERT_EQ(::chown(f.user_config().c_str(), 65534, 65534), 0) << c.name;
      }
    } else {
      // Removes the file but keeps its folder, which write_user has made. A save does not create a
      // missing folder.
      fs::remove(f.user_config());
    }
    ASSERT_TRUE(save_dezavavi_config(f.user_config(), Json{{"a", 1}}, ConfigWording::user).has_value()) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(f.user_config().c_str(), &st), 0) << c.name;
    // The mask 07777 also takes in the set-id and sticky bits, so a save that added one of them
    // would fail here.
    EXPECT_EQ(st.st_mode & 07777, c.expected) << c.name;
    if (c.old_mode && ::geteuid() == 0) {
      EXPECT_EQ(st.st_uid, 65534u) << c.name;
    }
  }
}

TEST(ConfigFile, AFailedWriteNamesItsWording) {
  GatewayFolders f;
  // The parent folder does not exist, so the write must fail, and the last check makes sure that
  // the save did not create it.
  const fs::path nowhere = f.root() / "no-such-folder" / "dezavavi.json";
  auto plain = save_dezavavi_config(nowhere, Json{{"a", 1}}, ConfigWording::plain);
  auto user = save_dezavavi_config(nowhere, Json{{"a", 1}}, ConfigWording::user);
  EXPECT_TRUE(plain.error().starts_with("写入配置文件失败: ")) << plain.error();
  EXPECT_TRUE(user.error().starts_with("写入用户配置文件失败: ")) << user.error();
  EXPECT_FALSE(fs::exists(nowhere.parent_path()));
}

TEST(ConfigFile, SerialisationFailureIsReported) {
  // Only a value built in memory can hold text that is not UTF-8.
  auto text = map_serialize_json_error(pretty_config_text(Json{{"a", std::string("\xFF")}}));
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().starts_with("序列化 JSON 失败: ")) << text.error();
}

// Each edit reads the whole document, changes its own leaves and writes everything back. If two
// edits overlapped, the later write would restore the other's old value. With 60 rounds the last
// values are "d59" and "f59", and both must be there after the joins.
TEST(ConfigFile, CredentialEditsAtTheSameMomentKeepBoth) {
  GatewayFolders f;
  f.write_user(R"({"channels":{"dingtalk-connector":{},"feishu":{"accounts":{"default":{}}}}})");
  constexpr int rounds = 60;
  std::thread dingtalk([] {
    for (int i = 0; i < rounds; ++i) ASSERT_TRUE(set_dingtalk_config("d" + std::to_string(i), "ds").has_value());
  });
  std::thread feishu([] {
    for (int i = 0; i < rounds; ++i) ASSERT_TRUE(set_feishu_config("f" + std::to_string(i), "fs").has_value());
  });
  dingtalk.join();
  feishu.join();
  const Json doc = Json::parse(f.user_text());
  EXPECT_EQ(doc["channels"]["dingtalk-connector"]["clientId"], "d" + std::to_string(rounds - 1));
  EXPECT_EQ(doc["channels"]["feishu"]["accounts"]["default"]["appId"], "f" + std::to_string(rounds - 1));
  for (const auto& e : fs::directory_iterator(f.user_config().parent_path()))
    EXPECT_EQ(e.path().filename(), "dezavavi.json") << "no temp file is left behind";
}
