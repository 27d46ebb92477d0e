/*
 * Checks the JSON edits that switch a skill on, store or read its API key, and carry settings from
 * the user's configuration over to the template copy. Table rows get a fresh GatewayFolders, with
 * a TestApp built on it where the function needs the app; a document is written, one function is
 * called, and the outcome is read back. A failing row of an edit also checks what became of the
 * files. Order matters where both copies take part, because the template is written before the
 * user's file.
 */
#include "gateway/skill_entries.hpp"
#include "gateway_test_support.hpp"

using namespace kestro::gateway;
using namespace gateway_test;

// The edit fills in what is missing but respects what is there. Without `install` the npm default
// is added, while an `install` of another type, even the string "pnpm", is left as found. An entry
// object keeps its other members and only `enabled` turns true; `entries` of the wrong type is
// neither repaired nor reported.
TEST(SkillEntries, EnablingInOneFile) {
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // empty: succeeds
    std::string skills_after;
  } cases[] = {
      {"no skills section", R"({"x":1})", "", R"({"entries":{"s":{"enabled":true}},"install":{"nodeManager":"npm"}})"},
      {"disabled entry keeps its key", R"({"skills":{"entries":{"s":{"enabled":false,"apiKey":"k","extra":1}}}})", "",
       R"({"entries":{"s":{"apiKey":"k","enabled":true,"extra":1}},"install":{"nodeManager":"npm"}})"},
      {"entry that is not an object is replaced", R"({"skills":{"install":{},"entries":{"s":true}}})", "",
       R"({"entries":{"s":{"enabled":true}},"install":{}})"},
      {"any install survives", R"({"skills":{"install":"pnpm"}})", "",
       R"({"entries":{"s":{"enabled":true}},"install":"pnpm"})"},
      {"entries an array: unchanged but saved", R"({"skills":{"entries":[1],"install":{"nodeManager":"yarn"}}})", "",
       R"({"entries":[1],"install":{"nodeManager":"yarn"}})"},
      {"root an array", "[1]", "配置不是对象", ""},
      {"skills an array", R"({"skills":[]})", "skills 配置不是对象", ""},
      {"trailing comma", R"({"skills":{},})", "解析 JSON 失败: ", ""},
  };
  for (const auto& c : cases) {
    GatewayFolders f;
    TestApp app(f);
    f.write_user(c.content);
    auto r = enable_skill_in_config(f.user_config(), "s", app.app());
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
      // A refused edit must not touch the file, so its text still equals the input byte for byte.
      EXPECT_EQ(f.user_text(), c.content) << c.name;
      continue;
    }
    // The streamed message is evaluated only when the assertion fails, so r.error() is not read
    // from a result that holds a value.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    EXPECT_EQ(j(f.user_text())["skills"], j(c.skills_after)) << c.name;
    // Parsing the file and dumping it again with an indent of 2 must reproduce it exactly. The
    // inputs are compact, so this also shows that the row with `entries` as an array was written
    // back although nothing in it changed.
    EXPECT_EQ(f.user_text(), j(f.user_text()).dump(2)) << c.name << ": written in the pretty form";
  }
}

// The template is edited first, the user's copy second, and nothing is rolled back: a bad template
// leaves the user's copy untouched, whereas a bad user copy leaves the template already switched
// on. A copy that does not exist is passed over, so even the row with neither file succeeds.
TEST(SkillEntries, EnablingInBothCopies) {
  struct Case {
    const char* name;
    std::optional<std::string> user;
    std::optional<std::string> templ;
    std::string error;
    bool user_enabled, template_enabled;
  } cases[] = {
      {"both", R"({})", R"({})", "", true, true},
      {"user only", R"({})", std::nullopt, "", true, false},
      {"template only", std::nullopt, R"({})", "", false, true},
      {"neither", std::nullopt, std::nullopt, "", false, false},
      {"bad template stops before the user copy", R"({})", "{", "更新应用配置文件失败: 解析 JSON 失败: ", false, false},
      {"bad user copy after the template", R"([])", R"({})", "更新用户配置文件失败: 配置不是对象", false, true},
  };
  for (const auto& c : cases) {
    GatewayFolders f;
    TestApp app(f);
    if (c.user) f.write_user(*c.user);
    if (c.templ) f.write_template(*c.templ);
    // The success line goes to stdout, so the capture spans this one call and is closed before an
    // assertion can leave the test.
    testing::internal::CaptureStdout();
    auto r = enable_skill_in_configs("s", "/ws", app.app());
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_EQ(out, "技能 s 已启用，工作空间: /ws\n") << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
      EXPECT_EQ(out, "") << c.name;
    }
    // Reads the state without throwing. A broken file such as the "{" template parses to a
    // discarded value, which is not an object, so the answer is false. `doc` is not const, so
    // indexing a missing member yields null, and null does not equal true.
    auto enabled = [](const fs::path& p) {
      if (!fs::exists(p)) return false;
      auto doc = Json::parse(read_bytes(p), nullptr, false);
      return doc.is_object() && doc.contains("skills") && doc["skills"]["entries"]["s"]["enabled"] == true;
    };
    EXPECT_EQ(enabled(f.user_config()), c.user_enabled) << c.name;
    EXPECT_EQ(enabled(f.template_config()), c.template_enabled) << c.name;
    EXPECT_EQ(fs::exists(f.user_config()), c.user.has_value()) << c.name << ": no copy is created";
    EXPECT_EQ(fs::exists(f.template_config()), c.templ.has_value()) << c.name << ": no copy is created";
  }
}

// A new entry is added with `enabled` false, and an entry object keeps its own flag; the entry
// that is a bare `true` becomes an object with `enabled` true. Unlike enabling, storing a key adds
// no `install` to a `skills` section that already exists.
TEST(SkillEntries, SkillApiKey) {
  struct Case {
    const char* name;
    std::string content;
    std::string error;
    std::string skills_after;
  } cases[] = {
      {"no skills section", R"({})", "",
       R"({"entries":{"s":{"apiKey":"K","enabled":false}},"install":{"nodeManager":"npm"}})"},
      {"no entry: added switched off, no install added", R"({"skills":{}})", "",
       R"({"entries":{"s":{"apiKey":"K","enabled":false}}})"},
      {"entry an object keeps its members", R"({"skills":{"entries":{"s":{"enabled":true,"x":[1],"apiKey":"old"}}}})",
       "", R"({"entries":{"s":{"apiKey":"K","enabled":true,"x":[1]}}})"},
      {"entry not an object", R"({"skills":{"entries":{"s":true}}})", "",
       R"({"entries":{"s":{"apiKey":"K","enabled":true}}})"},
      {"entries an array", R"({"skills":{"entries":[]}})", "", R"({"entries":[]})"},
      {"root an array", "[]", "配置不是对象", ""},
      {"skills text", R"({"skills":"x"})", "skills 配置不是对象", ""},
  };
  for (const auto& c : cases) {
    GatewayFolders f;
    TestApp app(f);
    f.write_user(c.content);
    auto r = set_skill_api_key("s", "K", app.app());
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.name;
      EXPECT_EQ(f.user_text(), c.content) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    EXPECT_EQ(*r, "API Key 保存成功") << c.name;
    EXPECT_EQ(j(f.user_text())["skills"], j(c.skills_after)) << c.name;
  }
}

// An id in both copies takes the user's entry whole, so the template's key "x" on `a` disappears.
// For the plugin folders, the user's P, Q, P, 5, p add P and p to the template's Q: Q is already
// there, the second P is a duplicate, 5 is no string, and p differs from P by case.
TEST(SkillEntries, TemplateFollowsTheUserCopy) {
  struct Case {
    const char* name;
    std::string user;
    std::string templ;
    std::string templ_after;  // empty: unchanged byte for byte
  } cases[] = {
      {"provider key copied, missing levels not made",
       R"({"models":{"providers":{"kestro":{"apiKey":null}}},"skills":{"entries":{}}})",
       R"({"models":{"providers":{"kestro":{"apiKey":"old","baseUrl":"b"}}}})",
       R"({"models":{"providers":{"kestro":{"apiKey":null,"baseUrl":"b"}}},"skills":{"entries":{}}})"},
      {"no kestro in the template", R"({"models":{"providers":{"kestro":{"apiKey":"k"}}}})", R"({"models":{}})",
       R"({"models":{}})"},
      {"whole skills section when the template has none",
       R"({"skills":{"entries":{"a":{"enabled":true}},"install":{"nodeManager":"npm"}}})", R"({})",
       R"({"skills":{"entries":{"a":{"enabled":true}},"install":{"nodeManager":"npm"}}})"},
      {"entries merged; template-only ids stay",
       R"({"skills":{"entries":{"a":{"enabled":true}}}})",
       R"({"skills":{"entries":{"a":{"enabled":false,"apiKey":"x"},"b":{"enabled":true}}}})",
       R"({"skills":{"entries":{"a":{"enabled":true},"b":{"enabled":true}}}})"},
      {"no user entries leaves template skills", R"({"skills":{"install":{"nodeManager":"npm"}}})",
       R"({"skills":{"install":"x"}})", R"({"skills":{"install":"x"}})"},
      {"plugin folders appended once, strings only",
       R"({"plugins":{"load":{"paths":["P","Q","P",5,"p"]}}})", R"({"plugins":{"load":{"paths":["Q"]}}})",
       R"({"plugins":{"load":{"paths":["Q","P","p"]}}})"},
      {"template without plugin folders gains none", R"({"plugins":{"load":{"paths":["P"]}}})",
       R"({"plugins":{}})", R"({"plugins":{}})"},
      {"template not JSON is left alone", R"({"skills":{"entries":{"a":{}}}})", "{ not json", ""},
  };
  for (const auto& c : cases) {
    GatewayFolders f;
    TestApp app(f);
    f.write_template(c.templ);
    sync_template_config(j(c.user), app.app());
    if (c.templ_after.empty()) {
      EXPECT_EQ(f.template_text(), c.templ) << c.name;
    } else {
      // Rows whose content stays the same expect the pretty form too, so the template is written
      // back even when there was nothing to copy.
      EXPECT_EQ(f.template_text(), j(c.templ_after).dump(2)) << c.name;
    }
  }
  GatewayFolders f;
  TestApp app(f);
  sync_template_config(j(R"({"skills":{"entries":{}}})"), app.app());
  EXPECT_FALSE(fs::exists(f.template_config())) << "a missing template copy is not created";
}

// Storing the key comes first and adds the entry with `enabled` false; enabling must then flip the
// flag without dropping the key. The template begins with neither the skill nor the provider key,
// so finding both there shows that the user's settings were carried across as well.
TEST(SkillEntries, KeyAndEnablingTogetherKeepTheKey) {
  GatewayFolders f;
  TestApp app(f);
  f.write_user(R"({"models":{"providers":{"kestro":{"apiKey":"main"}}}})");
  f.write_template(R"({"models":{"providers":{"kestro":{}}}})");
  ASSERT_TRUE(set_skill_api_key("s", "K", app.app()).has_value());
  ASSERT_TRUE(enable_skill_in_configs("s", "/ws", app.app()).has_value());
  for (const auto& text : {f.user_text(), f.template_text()}) {
    const Json doc = j(text);
    EXPECT_EQ(doc["skills"]["entries"]["s"], j(R"({"apiKey":"K","enabled":true})")) << text;
    EXPECT_EQ(doc["models"]["providers"]["kestro"]["apiKey"], "main") << text;
  }
  EXPECT_EQ(get_skill_api_key("s").value(), std::optional<std::string>("K"));
}

// The result has two layers: an error means the file could not be read or parsed, an empty
// optional means there is no usable key. An empty string still counts as a key, while a value of
// another type or a section of the wrong shape counts as none.
TEST(SkillEntries, ReadingASkillKey) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::string skill;
    std::optional<std::string> key;
    std::string error;
  } cases[] = {
      {"found", R"({"skills":{"entries":{"s":{"apiKey":"k"}}}})", "s", "k", ""},
      {"empty string", R"({"skills":{"entries":{"s":{"apiKey":""}}}})", "s", "", ""},
      {"no file", std::nullopt, "s", std::nullopt, ""},
      {"number", R"({"skills":{"entries":{"s":{"apiKey":1}}}})", "s", std::nullopt, ""},
      {"null", R"({"skills":{"entries":{"s":{"apiKey":null}}}})", "s", std::nullopt, ""},
      {"entries an array", R"({"skills":{"entries":[]}})", "s", std::nullopt, ""},
      {"entry a string", R"({"skills":{"entries":{"s":"k"}}})", "s", std::nullopt, ""},
      {"case differs", R"({"skills":{"entries":{"S":{"apiKey":"k"}}}})", "s", std::nullopt, ""},
      {"trailing comma", R"({"skills":{},})", "s", std::nullopt, "解析 JSON 失败: "},
      {"BOM", "\xEF\xBB\xBF{}", "s", std::nullopt, "解析 JSON 失败: "},
      {"not UTF-8", "{\"a\":\"\xFE\"}", "s", std::nullopt, "读取配置文件失败: "},
  };
  for (const auto& c : cases) {
    GatewayFolders f;
    if (c.content) f.write_user(*c.content);
    auto r = get_skill_api_key(c.skill);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.key) << c.name;
  }
}
