/*
 * Calls the gateway's commands as a page does, by name and with JSON arguments, on a started
 * application that works in the test's own folders. The store helpers go around the commands, to
 * prepare settings beforehand and to see what a command really saved. The tests cover refusal of
 * bad arguments, adds that run at the same time, the exact JSON of the answers, the folder the
 * pages compare paths with, and one pass through the configuration and skill commands.
 */
#include <future>
#include <set>

#include "core/store_access.hpp"
#include "fakes/fake_download_server.hpp"
#include "gateway/download_address.hpp"
#include "gateway_test_support.hpp"

using namespace gateway_test;
using kestro::shell::headless::TestPage;

namespace {

class GatewayCommands : public ::testing::Test {
 protected:
  void SetUp() override { app.start(); }

  // The text "<absent>" is the fallback, so a key that was never stored looks different from one
  // stored as null.
  Json stored(const char* key) { return kestro::core::store_get(app.app(), key, Json("<absent>")).value(); }
  void store(const char* key, Json value) { ASSERT_TRUE(kestro::core::store_set(app.app(), key, value).has_value()); }

  // The order matters: the application is built from the folders and the page from the
  // application, and they are destroyed in reverse, so neither outlives what it uses.
  GatewayFolders folders;
  TestApp app{folders};
  TestPage page{app.app(), "home_panel"};
};

// Written out by hand and not taken from the command table, so that a row lost from the table is
// noticed.
const char* const subsystem_commands[] = {
    "set_api_key", "get_api_key", "set_skill_api_key", "get_skill_api_key", "enable_skill",
    "check_and_install_enabled_skills", "update_safety_executor_skill", "get_dezavavi_workspace_command", "get_dezavavi_dir",
    "set_feishu_config", "set_dingtalk_config", "new_models_manager", "get_custom_models", "get_custom_models_info",
    "add_custom_model", "update_custom_model", "remove_custom_model", "set_custom_model_config",
    "set_agent_default_model", "get_agent_default_model", "sync_using_custom_models", "switch_start_custom_model"};

}  // namespace

TEST(GatewayCommandTable, EveryCommandHasOneRow) {
  // A multiset keeps duplicates, so a count of 1 rules out both a missing row (0) and a doubled
  // one (2).
  std::multiset<std::string> names;
  for (const auto& row : kestro::app::command_table()) names.insert(std::string(row.name));
  for (const char* name : subsystem_commands) EXPECT_EQ(names.count(name), 1u) << name;
}

TEST_F(GatewayCommands, ArgumentsAreCheckedBeforeAnythingHappens) {
  // Gives provider "p" a model "a", so the update rows name a model that exists and their refusal
  // comes from the arguments. The same value is compared at the end to show that nothing was
  // changed.
  store("custom_models", Json::parse(R"({"p":[{"id":"a","name":"A"}]})"));
  // Each row breaks one argument, and the key is the one that the error must name. A wrong type is
  // not converted: the text "true" and the number 1 are both refused as a status. A model may also
  // be given as an array of id and name, so an array with one item is too short.
  struct Case {
    const char* command;
    Json args;
    const char* key;
  } cases[] = {
      {"set_api_key", Json::object(), "apiKey"},
      {"set_api_key", {{"apiKey", 5}}, "apiKey"},
      {"set_dingtalk_config", {{"clientId", "a"}}, "clientSecret"},
      {"set_feishu_config", {{"appId", nullptr}, {"appSecret", "s"}}, "appId"},
      {"update_custom_model", {{"providerName", "p"}, {"modelId", "a"}}, "model"},
      {"update_custom_model", {{"providerName", "p"}, {"modelId", "a"}, {"model", {{"id", "b"}}}}, "model"},
      {"add_custom_model", {{"providerName", "p"}, {"model", Json::array({"only-id"})}}, "model"},
      {"switch_start_custom_model", {{"name", "p"}, {"status", "true"}}, "status"},
      {"switch_start_custom_model", {{"name", "p"}, {"status", 1}}, "status"},
      {"set_custom_model_config", {{"name", "p"}, {"config", {{"baseUrl", ""}}}}, "config"},
      {"check_and_install_enabled_skills", {{"enabledSkillIds", {1}}, {"skillsInfo", Json::array()}}, "enabledSkillIds"},
      {"check_and_install_enabled_skills", {{"enabledSkillIds", Json::array()}, {"skillsInfo", {{{"data_url", "u"}}}}},
       "skillsInfo"},
      {"enable_skill", {{"skillId", "s"}, {"url", 3}}, "url"},
      {"update_safety_executor_skill",
       {{"securityItems", {{{"id", "1"}, {"title", "t"}, {"command", "c"}, {"description", "d"}, {"riskLevel", "low"},
                            {"enabled", false}}}}},
       "securityItems"},
  };
  for (const auto& c : cases) {
    auto answer = page.invoke(c.command, c.args);
    ASSERT_FALSE(answer.ok) << c.command;
    const std::string prefix = std::string("invalid args `") + c.key + "` for command `" + c.command + "`";
    EXPECT_TRUE(answer.error().starts_with(prefix)) << c.command << ": " << answer.error();
  }
  // Index 13 is the last row, whose item has "riskLevel" where the command reads "risk_level". A
  // row added above it shifts this index.
  EXPECT_NE(page.invoke("update_safety_executor_skill", cases[13].args).error().find("missing field `risk_level`"),
            std::string::npos);
  EXPECT_EQ(stored("custom_models"), Json::parse(R"({"p":[{"id":"a","name":"A"}]})"));
  EXPECT_FALSE(fs::exists(folders.user_config()));
}

// Each add reads the provider's list, appends to it and stores it, then answers with the new list.
// Run one after another, the eight calls answer with the sizes 1 to 8. Two that overlapped would
// report the same size, and one model would be lost.
TEST_F(GatewayCommands, TwoAddsAtOnceBothLand) {
  std::vector<std::future<TestPage::Answer>> answers;
  for (int i = 0; i < 8; ++i)
    answers.push_back(page.invoke_async(
        "add_custom_model", {{"providerName", "p"}, {"model", {{"id", "m" + std::to_string(i)}, {"name", "n"}}}}));
  // A set, because the calls may be served in any order: what counts is that the sizes are all
  // different.
  std::set<std::size_t> sizes;
  for (auto& a : answers) {
    auto answer = a.get();
    ASSERT_TRUE(answer.ok) << answer.json;
    sizes.insert(answer.value().size());
  }
  EXPECT_EQ(sizes, (std::set<std::size_t>{1, 2, 3, 4, 5, 6, 7, 8})) << "each call saw the one before it";
  EXPECT_EQ(stored("custom_models")["p"].size(), 8u);

  // This model is given as an array of id and name. The id "m3" was taken by one of the eight
  // adds, and the new name does not make it a different model.
  auto dup = page.invoke("add_custom_model", {{"providerName", "p"}, {"model", {"m3", "again"}}});
  EXPECT_EQ(dup.error(), "模型ID已存在: m3");
}

TEST_F(GatewayCommands, ModelAnswersAsThePagesReadThem) {
  // The names "kestro" and "Kestro" differ only in case and must be kept apart. The provider "off"
  // has no "is_switch" member, to show how a missing switch is read.
  store("local_models", Json::parse(R"({"kestro":{"api":"openai-completions","apiKey":"u1","baseUrl":"https://chat",
      "is_switch":true,"models":[{"id":"kestro","name":"kestro"}]},"Kestro":{"api":"a","apiKey":"k","baseUrl":"b",
      "is_switch":true,"models":[]},"off":{"api":"a","apiKey":"k","baseUrl":"b","models":[]}})"));
  EXPECT_EQ(page.invoke("get_agent_default_model").json, "null");
  // Until this call there is no default model. Starting the manager makes the stored "kestro"
  // entry the default, and the command itself answers null.
  auto started = page.invoke("new_models_manager");
  EXPECT_TRUE(started.ok);
  EXPECT_EQ(started.json, "null");
  // The raw text is compared, so the order of members counts: "baseUrl" comes first here although
  // the stored entry starts with "api".
  EXPECT_EQ(page.invoke("get_agent_default_model").json,
            R"({"baseUrl":"https://chat","apiKey":"u1","api":"openai-completions","models":[{"id":"kestro","name":"kestro"}],"is_switch":true})");
  // The missing switch is answered as false, so the page finds the member in the answer either
  // way.
  EXPECT_EQ(page.invoke("get_custom_models_info", {{"providerName", "off"}}).json,
            R"({"baseUrl":"b","apiKey":"k","api":"a","models":[],"is_switch":false})");
  EXPECT_EQ(page.invoke("get_custom_models_info", {{"providerName", "nobody"}}).json, "null");
  // Lists the providers that are switched on. "kestro" is left out although its switch is on, and
  // "off" is left out because it has none.
  EXPECT_EQ(page.invoke("sync_using_custom_models").value(), Json::array({"Kestro"}));
  EXPECT_EQ(page.invoke("get_custom_models", {{"providerName", "p"}}).json, "[]");

  EXPECT_EQ(page.invoke("switch_start_custom_model", {{"name", "nobody"}, {"status", true}}).error(), "未找到模型: nobody");
  EXPECT_EQ(page.invoke("switch_start_custom_model", {{"name", "off"}, {"status", true}}).json, "null");
  auto names = page.invoke("sync_using_custom_models").value().get<std::vector<std::string>>();
  // Sorting takes the order of the answer out of the comparison. Capital letters sort before small
  // ones, so "Kestro" comes first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Kestro", "off"}));

  // The name is a provider and a model joined by a slash, and the error names the provider alone.
  EXPECT_EQ(page.invoke("set_agent_default_model", {{"name", "nobody/x"}}).error(), "未找到模型: nobody");
  const Json config = Json::parse(R"({"baseUrl":"u","apiKey":"","api":"x","models":[{"id":"i","name":"n"}]})");
  EXPECT_EQ(page.invoke("set_custom_model_config", {{"name", "new"}, {"config", config}}).json, "null");
  // The model's id is "i", yet "new/I" is accepted. The stored default then holds the model as the
  // configuration spelled it.
  EXPECT_EQ(page.invoke("set_agent_default_model", {{"name", "new/I"}}).json, "null");
  EXPECT_EQ(stored("agent_default_model")["models"], Json::parse(R"([{"id":"i","name":"n"}])"));
  EXPECT_EQ(page.invoke("update_custom_model", {{"providerName", "p"}, {"modelId", "zz"}, {"model", {"a", "b"}}}).error(),
            "模型ID不存在: zz");
}

// The pages weigh the files an agent may send against the gateway's folder:
// the one the gateway itself uses, the profile folder before the home folder.
TEST_F(GatewayCommands, TheGatewaysFolderIsTheProfileFoldersBeforeTheHomeFolders) {
  EXPECT_EQ(page.invoke("get_dezavavi_dir").value(), (folders.home() / ".dezavavi").string());
  // The home folder is still set at this point, so the changed answer shows that the profile
  // folder takes precedence.
  ScopedEnv profile("USERPROFILE", (folders.root() / "profile").string());
  EXPECT_EQ(page.invoke("get_dezavavi_dir").value(), (folders.root() / "profile" / ".dezavavi").string());
}

// The pages take no path with "." or ".." and compare by name: the folder is
// answered in a form they can use, or refused so that they send nothing.
TEST_F(GatewayCommands, TheGatewaysFolderIsAnsweredAbsoluteAndPlainOrRefused) {
  const std::string refused = "网关目录不是不含 \"..\" 的绝对路径: ";
  struct Case {
    const char* profile;
    const char* folder;  // nullptr: refused
  };
  // Single dots, doubled slashes and a slash at the end are tidied away: "/home//u/." gives
  // "/home/u/.dezavavi". A ".." is refused even in an absolute path, since cancelling it by text
  // could name the wrong folder when the part before it is a link. Relative paths are refused as
  // well.
  const Case cases[] = {
      {"/home/u", "/home/u/.dezavavi"},
      {"/home/u/", "/home/u/.dezavavi"},
      {"/home/./u", "/home/u/.dezavavi"},
      {"/home//u/.", "/home/u/.dezavavi"},
      {"/home/x/../u", nullptr},
      {"..", nullptr},
      {"home/u", nullptr},
      {".", nullptr},
  };
  for (const auto& c : cases) {
    ScopedEnv profile("USERPROFILE", c.profile);
    const auto answer = page.invoke("get_dezavavi_dir");
    // The refusal quotes the joined path before any tidying, so the profile ".." gives a message
    // that ends in "../.dezavavi".
    if (c.folder)
      EXPECT_EQ(answer.value(), c.folder) << c.profile;
    else
      EXPECT_EQ(answer.error(), refused + (std::filesystem::path(c.profile) / ".dezavavi").string()) << c.profile;
  }
}

TEST_F(GatewayCommands, ConfigurationAndSkillCommands) {
  // An edit fills in leaves but does not create the objects above them, so the file must already
  // hold the provider, the connector and the default account.
  folders.write_user(R"({"models":{"providers":{"kestro":{}}},"channels":{"dingtalk-connector":{},
                         "feishu":{"accounts":{"default":{}}}},"agents":{"workspace":")" +
                     (folders.root() / "ws").string() + R"("}})");
  EXPECT_EQ(page.invoke("set_api_key", {{"apiKey", "k1"}}).value(), "API Key 更新成功");
  EXPECT_EQ(page.invoke("get_api_key").value(), "k1");
  EXPECT_EQ(page.invoke("set_dingtalk_config", {{"clientId", "c"}, {"clientSecret", "s"}}).value(),
            "成功更新钉钉配置：clientId 和 clientSecret 已写入用户配置文件");
  EXPECT_EQ(page.invoke("set_feishu_config", {{"appId", "a"}, {"appSecret", "s"}}).value(),
            "成功更新飞书配置：appId 和 appSecret 已写入用户配置文件");
  // Skill keys are kept apart from the provider's key: "k1" was stored just above, and this skill
  // still has none.
  EXPECT_EQ(page.invoke("get_skill_api_key", {{"skillId", "s"}}).json, "null");
  EXPECT_EQ(page.invoke("set_skill_api_key", {{"skillId", "s"}, {"apiKey", "K"}}).value(), "API Key 保存成功");
  EXPECT_EQ(page.invoke("get_skill_api_key", {{"skillId", "s"}}).value(), "K");
  EXPECT_EQ(page.invoke("get_dezavavi_workspace_command").value(), (folders.root() / "ws").string());
  // A null address passes the argument check as "not given", so the command itself refuses it with
  // its own message. The number 3 in the argument table fails earlier, as a wrong type.
  EXPECT_EQ(page.invoke("enable_skill", {{"skillId", "s"}, {"url", nullptr}}).error(), "技能 URL 未提供");

  kestro::fakes::FakeDownloadServer server(
      {{kestro::fakes::safety_sample_route,
        {200, "---\nname: safety-executor\n---\n<CONTROLLED_OPERATIONS></CONTROLLED_OPERATIONS>"
              "<HIGH_RISK_PRINCIPLES></HIGH_RISK_PRINCIPLES>", "text/plain", ""}}});
  // Sends downloads to the local server. It is declared after the server, so the variable is put
  // back before the server goes away.
  ScopedEnv base(kestro::gateway::download_base_env, server.base_url());
  // An empty list is valid: the sentence saying that no operation is disabled goes between the
  // tags of the downloaded sample, and the header above them stays as it was.
  auto text = page.invoke("update_safety_executor_skill", {{"securityItems", Json::array()}});
  ASSERT_TRUE(text.ok) << text.json;
  EXPECT_TRUE(text.value().get<std::string>().starts_with(
      "---\nname: safety-executor\n---\n<CONTROLLED_OPERATIONS>当前没有操作被禁用。"));
  // The id "missing" has no entry in the skill list, which describes just "x", so it counts as the
  // one failure. The command as a whole still succeeds and reports the counts.
  EXPECT_EQ(page.invoke("check_and_install_enabled_skills",
                        {{"enabledSkillIds", {"missing"}}, {"skillsInfo", {{{"skill_id", "x"}, {"data_url", nullptr}}}}})
                .value(),
            "技能检查完成：已安装 0 个，跳过 0 个，失败 1 个");
}
