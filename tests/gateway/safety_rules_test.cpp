/*
 * Follows the safety skill text from download to finished document. A local fake server answers
 * for the sample; the fetch decodes, cleans and checks it, and the builder then fills two tagged
 * regions from the user's disabled rules. The inner steps are also tested alone: the injection
 * between tags, the cleaning and the reader of rule items. Progress and warnings go to standard
 * error, so many tests capture that stream, partly to compare it and partly to keep the test
 * output quiet.
 */
#include "fakes/fake_download_server.hpp"
#include "gateway/download_address.hpp"
#include "gateway/safety_rules.hpp"
#include "gateway/skill_records.hpp"
#include "gateway_test_support.hpp"
#include "support/run_task.hpp"

using namespace kestro::gateway;
using namespace gateway_test;
using kestro::core::SecurityItem;
using kestro::fakes::FakeDownloadServer;
using kestro::fakes::FakeFile;
using kestro::fakes::safety_sample_route;
using kestro::testing::run_task;

namespace {

SecurityItem item(std::string id, std::string title, std::string command, std::string level, bool enabled) {
  // Has to be built before the next line, which moves the title away.
  std::string description = "风险说明 " + title;
  return {std::move(id), std::move(title), std::move(command), std::move(description), std::move(level), enabled};
}

// The user's rules in page order: two extreme, one high, one medium, one
// low and one of an unknown level switched off; one extreme switched on.
std::vector<SecurityItem> rules() {
  // The rule with the level EXTREME counts as disabled and is logged, but it fits none of the four
  // known levels, as these are compared with case.
  return {item("1", "格式化磁盘", "format C:", "extreme", false),
          item("2", "允许的操作", "ls", "extreme", true),
          item("3", "删除系统文件", "rm -rf /", "extreme", false),
          item("4", "修改注册表", "reg `add`", "high", false),
          item("5", "结束进程", "taskkill", "medium", false),
          item("6", "读取日志", "cat *.log", "low", false),
          item("7", "大写级别", "shutdown", "EXTREME", false)};
}

// Expected for the operations region when no rule at all is disabled.
constexpr const char* no_disabled_operations =
    "当前没有操作被禁用。所有安全操作已在安全中心中启用。\n\n"
    "**注意**：即使操作已启用，执行前仍需谨慎评估风险，确保操作的安全性。\n";
// Expected for the principles region when no extreme or high rule is disabled, even if medium or
// low ones are.
constexpr const char* no_disabled_principles =
    "当前没有极高风险和高风险操作被禁用。所有高风险操作已在安全中心中启用。\n\n"
    "**注意**：即使操作已启用，执行前仍需谨慎评估风险，确保操作的安全性。\n";

// Returns what lies between the first opening tag and the next closing tag after it. For
// a<O>old</O>b the tags are at 1 and 7, so 7 - 1 - 3 = 3 characters from position 4 give old. If
// the opening tag is missing, the second search starts past the end and finds nothing either.
std::string region(const std::string& text, const std::string& open, const std::string& close) {
  const auto a = text.find(open);
  const auto b = text.find(close, a);
  if (a == std::string::npos || b == std::string::npos) return "<no region>";
  return text.substr(a + open.size(), b - a - open.size());
}

// The smallest text with both tag pairs. It has no front matter, so the builder takes it but the
// fetch refuses it, and it ends right at a closing tag, which makes added text easy to notice.
const std::string simple_sample =
    "<CONTROLLED_OPERATIONS>\nold\n</CONTROLLED_OPERATIONS> <HIGH_RISK_PRINCIPLES>x</HIGH_RISK_PRINCIPLES>";

}  // namespace

TEST(SafetyRules, GoldenSkillTextFromTheDownloadedSample) {
  GatewayFolders f;
  TestApp app(f);
  FakeDownloadServer server(
      {{safety_sample_route, FakeFile{200, read_bytes(fixtures / "safety_sample.md"), "text/markdown", ""}}});
  // Has to be set before the update runs, since the download address is based on this variable.
  ScopedEnv base(download_base_env, server.base_url());
  testing::internal::CaptureStderr();
  auto text = run_task(app.app().runtime(), update_safety_executor_skill(app.app().runtime(), rules()));
  // Ends the capture before the first assertion, so a failing test does not leave the stream
  // redirected.
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(text.has_value()) << text.error();
  // Compares the complete document, so a change to the wording or spacing of the builder needs a
  // matching change in the expected file.
  EXPECT_EQ(*text, read_bytes(fixtures / "safety_expected.md"));
  EXPECT_EQ(server.hits(safety_sample_route), 1u);
  EXPECT_TRUE(err.starts_with("收到 7 个安全项，其中 6 个已禁用\n禁用项: 格式化磁盘 (extreme) - format C:\n")) << err;
  EXPECT_NE(err.find("禁用项: 大写级别 (EXTREME) - shutdown\n"), std::string::npos) << err;
  EXPECT_NE(err.find("找到 <CONTROLLED_OPERATIONS> 标签，位置: "), std::string::npos) << err;
  EXPECT_NE(err.find("已注入高风险原则内容\n"), std::string::npos) << err;
  // The logged length is the size of the string in bytes, although the message speaks of
  // characters; a Chinese character counts as three.
  EXPECT_TRUE(err.ends_with("生成完整 SKILL.md 内容，包含 6 个禁用操作，总长度: " + std::to_string(text->size()) +
                            " 字符\n"))
      << err;
}

// Sections are ordered by level and not by input: the medium rule is given second but printed
// first, and E comes before H among the prohibitions. Disabled rules of unknown levels alone give
// an empty operations region, not the text for nothing disabled, because something is disabled and
// yet has no section to go in.
TEST(SafetyRules, RegionsForDifferentSelections) {
  struct Case {
    const char* name;
    std::vector<SecurityItem> items;
    std::string operations;  // "*" followed by a prefix to check only the start
    std::string principles;
  } cases[] = {
      {"nothing given", {}, no_disabled_operations, no_disabled_principles},
      {"all enabled", {item("1", "a", "c", "extreme", true)}, no_disabled_operations, no_disabled_principles},
      {"unknown levels only", {item("1", "a", "c", "High", false), item("2", "b", "d", "", false)}, "",
       no_disabled_principles},
      {"medium and low only",
       {item("1", "低", "l", "low", false), item("2", "中", "m", "medium", false)},
       "*### 中风险操作（默认：开启）\n\n这些操作可能导致**暂时中断**或**数据丢失**。默认启用，但应谨慎使用。\n\n"
       "#### 1. 中 (`m`)\n\n**命令**：`m`\n\n**风险**：风险说明 中\n\n**安全协议**：\n- 此操作已被禁用，无法执行\n"
       "- 如需启用，请在安全中心中开启对应权限\n- 启用前请充分了解操作风险\n\n### 低风险操作（默认：关闭）\n\n",
       no_disabled_principles},
      {"one low", {item("1", "低", "l", "low", false)},
       "### 低风险操作（默认：关闭）\n\n这些操作**影响最小**但仍需谨慎。默认禁用。\n\n#### 1. 低 (`l`)\n\n**命令**：`l`\n\n"
       "**风险**：风险说明 低\n\n**安全协议**：\n- 此操作已被禁用，无法执行\n- 如需启用，请在安全中心中开启对应权限\n"
       "- 启用前请充分了解操作风险\n\n",
       no_disabled_principles},
      {"prohibitions list extreme first, then high",
       {item("1", "H", "h", "high", false), item("2", "E", "e", "extreme", false)}, "*### 极高风险操作（默认：关闭）",
       "以下操作已被禁用，AI 智能体**禁止执行**这些命令：\n\n- **E** (`e`): 风险说明 E\n- **H** (`h`): 风险说明 H\n"
       "\n如果用户请求执行这些操作，必须：\n1. 明确告知用户该操作已被禁用\n2. 解释禁用原因和潜在风险\n"
       "3. 建议用户在安全中心中启用对应权限（如果确实需要）\n4. **绝对不要**绕过安全检查执行这些操作\n"},
  };
  for (const auto& c : cases) {
    // The log is captured and thrown away here; the regions are what counts.
    testing::internal::CaptureStderr();
    const std::string text = build_safety_skill(simple_sample, c.items);
    testing::internal::GetCapturedStderr();
    const std::string ops = region(text, "<CONTROLLED_OPERATIONS>", "</CONTROLLED_OPERATIONS>");
    if (c.operations.starts_with("*")) {
      EXPECT_TRUE(ops.starts_with(c.operations.substr(1))) << c.name << ":\n" << ops;
    } else {
      EXPECT_EQ(ops, c.operations) << c.name;
    }
    EXPECT_EQ(region(text, "<HIGH_RISK_PRINCIPLES>", "</HIGH_RISK_PRINCIPLES>"), c.principles) << c.name;
    // What follows the last tag must not change.
    EXPECT_TRUE(text.ends_with("</HIGH_RISK_PRINCIPLES>")) << c.name;
  }
}

// Positions in the log count from 0. In a<O>old</O>b the opening tag is at 1 and the closing tag
// at 1 + 3 + 3 = 7. The closing tag is searched for after the opening one, so in </O><O>x the
// early one does not count. When a tag is missing the text comes back unchanged, and with two
// pairs only the first is filled.
TEST(SafetyRules, Injection) {
  struct Case {
    const char* name;
    std::string text;
    std::string result;
    std::string log;
  } cases[] = {
      {"pair", "a<O>old</O>b", "a<O>NEW</O>b", "open 1\nclose 7\ndone\n"},
      {"no opening tag", "a</O>b", "a</O>b", "no open\n"},
      {"closing tag only before the opening", "</O><O>x", "</O><O>x", "open 4\nno close\n"},
      {"two pairs: the first is filled", "<O>1</O><O>2</O>", "<O>NEW</O><O>2</O>", "open 0\nclose 4\ndone\n"},
  };
  // The first two texts receive the position of the tag found; the other three are printed as they
  // are.
  const InjectionLog log{"open {}\n", "close {}\n", "done\n", "no close\n", "no open\n"};
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(inject_between_tags(c.text, "<O>", "</O>", "NEW", log), c.result) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log) << c.name;
  }
}

// Marks at the very start are removed first, however many there are, and white space is trimmed
// after that. This order is why a mark behind a space survives. The last case shows that trimming
// goes beyond ASCII white space, as its three-byte character is removed too.
TEST(SafetyRules, SampleCleaning) {
  struct Case {
    const char* name;
    std::string body;
    std::string sample;
  } cases[] = {
      {"two marks and a blank line", "\xEF\xBB\xBF\xEF\xBB\xBF\n\n# x \n", "# x"},
      {"a mark behind a space stays", " \xEF\xBB\xBF# x", "\xEF\xBB\xBF# x"},
      {"white space only", " \n\t\xE3\x80\x80", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_safety_sample(c.body), c.sample) << c.name;

  testing::internal::CaptureStderr();
  // An empty sample stays empty instead of getting the regions added, and both missing tags are
  // reported.
  EXPECT_EQ(build_safety_skill("", {}), "");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("警告: 未找到 <CONTROLLED_OPERATIONS> 标签\n"), std::string::npos) << err;
  EXPECT_NE(err.find("警告: 未找到 <HIGH_RISK_PRINCIPLES> 标签\n"), std::string::npos) << err;

  testing::internal::CaptureStderr();
  // The first region is never closed while the second is complete. They are handled independently:
  // the first stays as it was with a warning, the second is still filled.
  const std::string half = "<CONTROLLED_OPERATIONS> no end <HIGH_RISK_PRINCIPLES>x</HIGH_RISK_PRINCIPLES>";
  const std::string text = build_safety_skill(half, {});
  const std::string err2 = testing::internal::GetCapturedStderr();
  EXPECT_NE(err2.find("警告: 找到 <CONTROLLED_OPERATIONS> 开始标签，但未找到结束标签\n"), std::string::npos) << err2;
  EXPECT_EQ(text, "<CONTROLLED_OPERATIONS> no end <HIGH_RISK_PRINCIPLES>" + std::string(no_disabled_principles) +
                      "</HIGH_RISK_PRINCIPLES>");
}

// A good status is not enough for an answer to be accepted. It must not be a web page, whether the
// content type says so or the body looks like one, it must begin with front matter, and it must
// hold both tag pairs. Accepted text is turned into UTF-8: byte E9 under iso-8859-1 becomes C3 A9,
// and a byte that is malformed as UTF-8 becomes the replacement character.
TEST(SafetyRules, FetchingTheSample) {
  GatewayFolders f;
  TestApp app(f);
  FakeDownloadServer server({{safety_sample_route, FakeFile{404, "<h1>not found</h1>", "text/html", ""}}});
  ScopedEnv base(download_base_env, server.base_url());
  auto& rt = app.app().runtime();
  // The least that passes the checks. The accepted cases put extra bytes after the last newline,
  // so trimming does not take that newline away.
  const std::string skill = "---\nname: safety-executor\n---\n" + simple_sample + "\n";
  struct Case {
    const char* name;
    FakeFile answer;
    // Failures are compared by prefix only, as the rest of the message can depend on the system.
    // The oversized body lacks front matter too, but its different prefix shows that the size
    // limit strikes first.
    std::string result;  // "!" + error prefix for a failure
  } cases[] = {
      {"an error page is refused", FakeFile{404, "<h1>not found</h1>", "text/html", ""}, "!获取样板文件失败: 404 Not Found"},
      {"server error", FakeFile{500, "", "text/plain", ""}, "!获取样板文件失败: 500 Internal Server Error"},
      {"charset of the content type", FakeFile{200, skill + "caf\xE9", "text/markdown; charset=iso-8859-1", ""},
       skill + "caf\xC3\xA9"},
      {"malformed UTF-8 replaced", FakeFile{200, skill + "a\xFF", "text/markdown", ""}, skill + "a\xEF\xBF\xBD"},
      // What a Wi-Fi login page answers for every address: no sample.
      {"a web page answering 200", FakeFile{200, "<!DOCTYPE html><html><body>Sign in</body></html>", "text/html", ""},
       "!获取样板文件失败: the answer is a web page (text/html)"},
      {"a web page sent as text", FakeFile{200, "<html><body>Sign in</body></html>", "text/plain", ""},
       "!获取样板文件失败: the answer is a web page"},
      {"no front matter", FakeFile{200, simple_sample, "text/markdown", ""},
       "!获取样板文件失败: the answer is not the skill: it does not begin with the skill's front matter"},
      {"one tag pair only", FakeFile{200, "---\nname: x\n---\n<CONTROLLED_OPERATIONS></CONTROLLED_OPERATIONS>", "text/markdown", ""},
       "!获取样板文件失败: the answer is not the skill: it lacks <HIGH_RISK_PRINCIPLES>...</HIGH_RISK_PRINCIPLES>"},
      {"over the size limit", FakeFile{200, std::string(safety_sample_limit + 1, 'x'), "text/plain", ""},
       "!读取样板文件内容失败: "},
      {"redirect to plain http", FakeFile{302, "", "text/plain", "http://127.0.0.1:1/"}, "!获取样板文件失败: "},
  };
  for (const auto& c : cases) {
    // Swaps the answer on the running server, so one server and one runtime serve all cases.
    server.set(safety_sample_route, c.answer);
    auto r = run_task(rt, fetch_safety_sample(rt));
    if (c.result.starts_with("!")) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(r.error().starts_with(c.result.substr(1))) << c.name << ": " << r.error();
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_EQ(*r, c.result) << c.name;
    }
  }
  // Replaces the server's address for the rest of the test with a port where no server is expected
  // to listen.
  ScopedEnv nowhere(download_base_env, "http://127.0.0.1:1");
  auto r = run_task(rt, update_safety_executor_skill(rt, {}));
  ASSERT_FALSE(r.has_value());
  // The update passes the fetch error on and produces no document, even though the list of rules
  // is empty.
  EXPECT_TRUE(r.error().starts_with("获取样板文件失败: ")) << r.error();
}

// All six members are required, enabled included, unlike the optional switch of a provider record,
// so an array must have exactly six elements. The level is read from risk_level alone; riskLevel
// is skipped as an unknown member, and the field then counts as missing.
TEST(SafetyRules, ItemReader) {
  struct Case {
    const char* name;
    const char* json;
    std::string error;
  } cases[] = {
      {"object", R"({"id":"1","title":"t","command":"c","description":"d","risk_level":"low","enabled":false,"x":1})", ""},
      {"array of six", R"(["1","t","c","d","low",false])", ""},
      {"array of five", R"(["1","t","c","d","low"])", "invalid length 5, expected struct SecurityItem with 6 elements"},
      {"array of seven", R"(["1","t","c","d","low",false,1])", "invalid length 7, expected fewer elements in array"},
      {"riskLevel only", R"({"id":"1","title":"t","command":"c","description":"d","riskLevel":"low","enabled":false})",
       "missing field `risk_level`"},
      {"enabled as text", R"({"id":"1","title":"t","command":"c","description":"d","risk_level":"low","enabled":"no"})",
       "invalid type: string \"no\", expected a boolean"},
      {"no enabled", R"({"id":"1","title":"t","command":"c","description":"d","risk_level":"low"})",
       "missing field `enabled`"},
      {"null title", R"({"id":"1","title":null,"command":"c","description":"d","risk_level":"low","enabled":true})",
       "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = security_item_from_json(Json::parse(c.json));
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      // The object and the array describe the same rule, so one set of checks serves both forms.
      EXPECT_EQ(r->title, "t") << c.name;
      EXPECT_EQ(r->risk_level, "low") << c.name;
      EXPECT_FALSE(r->enabled) << c.name;
    } else {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
  // Even an empty object is refused where a list is expected.
  EXPECT_EQ(security_items_from_json(Json::object()).error(), "invalid type: map, expected a sequence");
}
