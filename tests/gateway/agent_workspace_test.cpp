/*
 * Checks the lenient side of configuration reading: a text cleaner that drops commas before
 * closing brackets, and the lookup of the agent's workspace folder. Each workspace row gets its
 * own folders and file, then asks both the function and the page command, which must agree on the
 * path or on the error. The lookup accepts trailing commas and a leading byte-order mark, and
 * leaves the file as it was.
 */
#include "gateway/agent_workspace.hpp"
#include "gateway/trailing_commas.hpp"
#include "gateway_test_support.hpp"

using namespace kestro::gateway;
using namespace gateway_test;

// The cleaner works on characters, not on parsed JSON, so text inside strings changes too. A run
// of adjacent commas goes when white space and a bracket or brace follow: "[1,, ]" loses both. In
// "[1, ,]" the first comma is followed by a space and another comma, so it stays and the last one
// goes. Byte-order marks are taken off before the outer white space is trimmed, so a mark behind a
// space survives.
TEST(StripTrailingCommas, Table) {
  struct Case {
    const char* name;
    std::string input;
    std::string cleaned;
  } cases[] = {
      {"comma before bracket", "[1,]", "[1]"},
      {"comma before brace", R"({"a":1,})", R"({"a":1})"},
      {"pretty object", "{\n  \"a\": 1,\n}", "{\n  \"a\": 1\n}"},
      {"pretty nested array", "{\n  \"a\": [\n    1,\n  ],\n}", "{\n  \"a\": [\n    1\n  ]\n}"},
      {"CRLF", "{\r\n  \"a\": 1,\r\n}", "{\r\n  \"a\": 1\r\n}"},
      {"tab", "[1,\t]", "[1\t]"},
      {"odd spacing kept after the dropped comma", "[1,     ]", "[1     ]"},
      {"two commas, a space, a bracket", "[1,, ]", "[1 ]"},
      {"comma space comma bracket", "[1, ,]", "[1, ]"},
      {"two commas then LF", "[1,,\n]", "[1\n]"},
      {"comma inside a string goes too", R"({"a":"x, ]"})", R"({"a":"x ]"})"},
      {"comma at the very end stays", "[1],", "[1],"},
      {"comma followed by white space to the end stays", "[1], \n", "[1],"},
      {"ordinary commas stay", "[1, 2, {\"a\": 3}]", "[1, 2, {\"a\": 3}]"},
      {"leading byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{}", "{}"},
      {"mark after white space stays", " \xEF\xBB\xBF{}", "\xEF\xBB\xBF{}"},
      {"Unicode white space trimmed", "\xE3\x80\x80\xC2\xA0{}\xE2\x80\xA8\xC2\x85", "{}"},
      {"Unicode white space before a bracket", "[1,\xE2\x80\x83]", "[1\xE2\x80\x83]"},
      {"empty", "", ""},
      {"white space only", " \n\t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_trailing_commas(c.input), c.cleaned) << c.name;
}

TEST(AgentWorkspace, Table) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no user copy
    std::string expected;                // "~default" for <home>/.dezavavi/workspace; "!prefix" for an error
  } cases[] = {
      {"agents.workspace", R"({"agents":{"workspace":"/w/one","defaults":{"workspace":"/w/two"}}})", "/w/one"},
      {"defaults when workspace is not a string", R"({"agents":{"workspace":5,"defaults":{"workspace":"/w/two"}}})",
       "/w/two"},
      {"neither", R"({"agents":{}})", "~default"},
      {"agents not an object", R"({"agents":[1]})", "~default"},
      {"top-level array", "[1]", "~default"},
      {"defaults workspace null", R"({"agents":{"defaults":{"workspace":null}}})", "~default"},
      {"empty string kept", R"({"agents":{"workspace":""}})", ""},
      {"tilde and relative kept", R"({"agents":{"workspace":"~/ws"}})", "~/ws"},
      {"trailing commas and BOM tolerated", "\xEF\xBB\xBF{\n  \"agents\": {\n    \"workspace\": \"/w/x\",\n  },\n}",
       "/w/x"},
      {"comma at the end fails", R"({"agents":{}},)", "!解析 JSON 失败: "},
      {"empty file fails", "", "!解析 JSON 失败: "},
      {"white space only fails", " \n ", "!解析 JSON 失败: "},
      {"not UTF-8", "{\"a\":\"\xC3\"}", "!读取配置文件失败: "},
      {"missing", std::nullopt, "!配置文件不存在: "},
  };
  for (const auto& c : cases) {
    GatewayFolders f;
    if (c.content) f.write_user(*c.content);
    auto dir = read_agent_workspace();
    auto answer = get_dezavavi_workspace_command();
    // The "!" is just a marker and is cut off before comparing. The rest is matched as a prefix,
    // because the message goes on with a path or the details of the failure.
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(dir.has_value()) << c.name;
      EXPECT_TRUE(dir.error().starts_with(c.expected.substr(1))) << c.name << ": " << dir.error();
      EXPECT_EQ(answer.error(), dir.error()) << c.name;
      continue;
    }
    ASSERT_TRUE(dir.has_value()) << c.name << ": " << dir.error();
    // The home folder belongs to this row's own folders, so the table can't spell the default path
    // and it is built here. Other paths are compared as written: "~/ws" must come back with its
    // tilde.
    const std::string want =
        c.expected == "~default" ? (f.home() / ".dezavavi" / "workspace").string() : c.expected;
    EXPECT_EQ(dir->string(), want) << c.name;
    EXPECT_EQ(answer.value(), want) << c.name;
    if (c.content) {
      EXPECT_EQ(f.user_text(), *c.content) << c.name << ": the file is never rewritten";
    }
  }
}

TEST(AgentWorkspace, AFolderNamedLikeTheFileIsAReadFailure) {
  GatewayFolders f;
  // A folder at the file's path exists, so the answer must not be the "missing" message, yet it
  // can't be read as text.
  fs::create_directories(f.user_config());
  auto dir = read_agent_workspace();
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(dir.error().starts_with("读取配置文件失败: ")) << dir.error();
}
