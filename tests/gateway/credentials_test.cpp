/*
 * Runs the credential edits and the key reader on real files, and checks what is left on disk as
 * well as the answer. The tables name an edit by an enumerator, and one helper turns it into a
 * call with fixed values, which the success rows then expect in the file. A refused edit must
 * leave the bytes untouched; a successful one rewrites the whole document in sorted, indented form
 * with just its own leaves changed.
 */
#include "gateway/credentials.hpp"
#include "gateway_test_support.hpp"

using namespace kestro::gateway;
using namespace gateway_test;

namespace {

enum class Cmd { api_key, dingtalk, feishu };

// The values are fixed here so that the success table can spell out the whole file each edit must
// write.
std::expected<std::string, std::string> run(Cmd cmd) {
  switch (cmd) {
    case Cmd::api_key: return set_api_key("new-key");
    case Cmd::dingtalk: return set_dingtalk_config("cid", "csecret");
    case Cmd::feishu: return set_feishu_config("aid", "asecret");
  }
  // Reached only by a value outside the enumerators; it gives the function a result on that path
  // too.
  return std::unexpected(std::string("?"));
}

}  // namespace

// An edit goes down the document one member at a time, and the error names the first step that
// fails. With {"models":[]} the member "models" is found, so the complaint is about "providers"
// inside it. The last step must also be an object: for the API key, an array, text or null there
// gets a message of its own. Parse errors of the API key edit use the plain wording, those of the
// other two the user wording.
TEST(Credentials, RefusedEditsLeaveTheFileByteForByte) {
  struct Case {
    const char* name;
    Cmd cmd;
    std::string content;
    std::string error;  // exact, or a prefix when it ends with ": "
  } cases[] = {
      {"api: no models", Cmd::api_key, R"({"x":1})", "未找到 models 配置"},
      {"api: root is an array", Cmd::api_key, "[1]", "未找到 models 配置"},
      {"api: models is an array", Cmd::api_key, R"({"models":[]})", "未找到 providers 配置"},
      {"api: no kestro", Cmd::api_key, R"({"models":{"providers":{"other":{}}}})", "未找到 kestro 提供者配置"},
      {"api: kestro is an array", Cmd::api_key, R"({"models":{"providers":{"kestro":[]}}})", "kestro 配置不是对象"},
      {"api: kestro is text", Cmd::api_key, R"({"models":{"providers":{"kestro":"k"}}})", "kestro 配置不是对象"},
      {"api: kestro is null", Cmd::api_key, R"({"models":{"providers":{"kestro":null}}})", "kestro 配置不是对象"},
      {"api: BOM", Cmd::api_key, "\xEF\xBB\xBF{}", "解析 JSON 失败: "},
      {"api: trailing comma", Cmd::api_key, R"({"models":{"providers":{"kestro":{}}},})", "解析 JSON 失败: "},
      {"dingtalk: no channels", Cmd::dingtalk, R"({"x":1})", "未找到 channels 配置"},
      {"dingtalk: no connector", Cmd::dingtalk, R"({"channels":{"feishu":{}}})", "未找到 dingtalk-connector 配置"},
      {"dingtalk: channels is an array", Cmd::dingtalk, R"({"channels":[]})", "未找到 dingtalk-connector 配置"},
      {"dingtalk: connector not an object", Cmd::dingtalk, R"({"channels":{"dingtalk-connector":1}})",
       "dingtalk-connector 配置不是对象"},
      {"dingtalk: BOM", Cmd::dingtalk, "\xEF\xBB\xBF{}", "解析用户配置文件失败: "},
      {"feishu: no channels", Cmd::feishu, R"({"x":1})", "未找到 channels 配置"},
      {"feishu: channels is an array", Cmd::feishu, R"({"channels":[]})", "未找到 feishu 配置"},
      {"feishu: feishu is an array", Cmd::feishu, R"({"channels":{"feishu":[]}})", "未找到 feishu.accounts 配置"},
      {"feishu: no default", Cmd::feishu, R"({"channels":{"feishu":{"accounts":{}}}})",
       "未找到 feishu.accounts.default 配置"},
      {"feishu: default is text", Cmd::feishu, R"({"channels":{"feishu":{"accounts":{"default":"d"}}}})",
       "default 账户配置不是对象"},
      {"feishu: trailing comma", Cmd::feishu, R"({"channels":{},})", "解析用户配置文件失败: "},
      // Written back, a document this deep would overflow the stack.
      {"api: nested far too deep", Cmd::api_key,
       R"({"models":{"providers":{"kestro":{}}},"x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
       "解析 JSON 失败: "},
  };
  for (const auto& c : cases) {
    GatewayFolders f;
    f.write_user(c.content);
    auto r = run(c.cmd);
    ASSERT_FALSE(r.has_value()) << c.name;
    // A message that ends in ": " goes on with the parser's own details, so just its start is
    // compared.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    // Compares the text and not the parsed values, so even a harmless reformatting after a refusal
    // would fail.
    EXPECT_EQ(f.user_text(), c.content) << c.name;
  }
}

// None of the commands may create the user's copy or its folder when it is missing. The key reader
// and the API key edit use the plain wording, the two channel edits the user wording.
TEST(Credentials, MissingUserCopyIsNamedAndNotCreated) {
  struct Case {
    Cmd cmd;
    const char* prefix;
  } cases[] = {{Cmd::api_key, "配置文件不存在: "}, {Cmd::dingtalk, "用户配置文件不存在: "}, {Cmd::feishu, "用户配置文件不存在: "}};
  for (const auto& c : cases) {
    GatewayFolders f;
    EXPECT_EQ(run(c.cmd).error(), c.prefix + f.user_config().string());
    EXPECT_EQ(get_api_key().error(), "配置文件不存在: " + f.user_config().string());
    EXPECT_FALSE(fs::exists(f.home() / ".dezavavi"));
  }
}

// Whole files are compared, so a lost or changed neighbour would show. In the second row the
// number 7 gives way to a string whatever its old type, "baseUrl" stays, and "z" moves behind
// "models" because the writer sorts keys. The last row also shows that a leaf may be new:
// "appSecret" was absent before.
TEST(Credentials, SuccessfulEditsWriteTheLeavesAndKeepEverythingElse) {
  struct Case {
    const char* name;
    Cmd cmd;
    std::string content;
    std::string written;
    const char* answer;
  } cases[] = {
      {"api key added to an empty provider", Cmd::api_key, R"({"models":{"providers":{"kestro":{}}}})",
       "{\n  \"models\": {\n    \"providers\": {\n      \"kestro\": {\n        \"apiKey\": \"new-key\"\n      }\n    }\n  }\n}",
       "API Key 更新成功"},
      {"api key replaces a number, other members stay", Cmd::api_key,
       R"({"z":[1],"models":{"providers":{"kestro":{"baseUrl":"u","apiKey":7}}}})",
       "{\n  \"models\": {\n    \"providers\": {\n      \"kestro\": {\n        \"apiKey\": \"new-key\",\n"
       "        \"baseUrl\": \"u\"\n      }\n    }\n  },\n  \"z\": [\n    1\n  ]\n}",
       "API Key 更新成功"},
      {"dingtalk members in key order", Cmd::dingtalk, R"({"channels":{"dingtalk-connector":{"keep":true}}})",
       "{\n  \"channels\": {\n    \"dingtalk-connector\": {\n      \"clientId\": \"cid\",\n"
       "      \"clientSecret\": \"csecret\",\n      \"keep\": true\n    }\n  }\n}",
       "成功更新钉钉配置：clientId 和 clientSecret 已写入用户配置文件"},
      {"feishu top level reordered", Cmd::feishu,
       R"({"gateway":{"port":18789},"channels":{"feishu":{"accounts":{"default":{"appId":3}}}},"agents":{}})",
       "{\n  \"agents\": {},\n  \"channels\": {\n    \"feishu\": {\n      \"accounts\": {\n        \"default\": {\n"
       "          \"appId\": \"aid\",\n          \"appSecret\": \"asecret\"\n        }\n      }\n    }\n  },\n"
       "  \"gateway\": {\n    \"port\": 18789\n  }\n}",
       "成功更新飞书配置：appId 和 appSecret 已写入用户配置文件"},
  };
  for (const auto& c : cases) {
    GatewayFolders f;
    f.write_user(c.content);
    // The odd spacing is on purpose: any rewrite of the template, even with the same data, would
    // change these bytes.
    f.write_template("{ \"untouched\" : 1 }");
    auto r = run(c.cmd);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.answer) << c.name;
    EXPECT_EQ(f.user_text(), c.written) << c.name;
    EXPECT_EQ(f.template_text(), "{ \"untouched\" : 1 }") << c.name;
  }
}

// Reading is more lenient than editing. A missing step, a wrong container or a key that isn't a
// string gives an empty string, not an error, so a caller can't tell an absent key from an empty
// one. A missing file is still an error.
TEST(Credentials, ApiKeyReadsBackOrEmpty) {
  struct Case {
    const char* name;
    std::string content;
    std::string key;
  } cases[] = {
      {"string", R"({"models":{"providers":{"kestro":{"apiKey":"abc"}}}})", "abc"},
      {"empty string", R"({"models":{"providers":{"kestro":{"apiKey":""}}}})", ""},
      {"null", R"({"models":{"providers":{"kestro":{"apiKey":null}}}})", ""},
      {"number", R"({"models":{"providers":{"kestro":{"apiKey":5}}}})", ""},
      {"object", R"({"models":{"providers":{"kestro":{"apiKey":{}}}}})", ""},
      {"no models", R"({})", ""},
      {"kestro an array", R"({"models":{"providers":{"kestro":[]}}})", ""},
  };
  for (const auto& c : cases) {
    GatewayFolders f;
    f.write_user(c.content);
    EXPECT_EQ(get_api_key().value(), c.key) << c.name;
    // Reading must not write the file back, not even in the tidier form that a save would give it.
    EXPECT_EQ(f.user_text(), c.content) << c.name;
  }
  GatewayFolders f;
  f.write_user(R"({"models":{"providers":{"kestro":{}}}})");
  // An empty key is accepted and stored like any other, and the next edit replaces it.
  ASSERT_TRUE(set_api_key("").has_value());
  EXPECT_EQ(get_api_key().value(), "");
  ASSERT_TRUE(set_api_key("second").has_value());
  EXPECT_EQ(get_api_key().value(), "second");
}
