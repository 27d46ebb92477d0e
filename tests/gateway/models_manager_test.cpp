/*
 * Runs the models manager against the store of a headless application. Each test seeds the stored
 * provider map, the custom model lists or the default model, calls a manager function, and then
 * compares the returned result with what the store holds afterwards. The provider map that the
 * functions take by reference is checked as well, since a successful call has to bring it in line
 * with the store. Much of the code is about when the default model is reset to the built-in
 * provider, and about failed calls leaving the stored values as they were.
 */
#include <algorithm>
#include <functional>

#include "core/store_access.hpp"
#include "gateway/models_manager.hpp"
#include "gateway_test_support.hpp"

using namespace kestro::gateway;
using namespace gateway_test;
using kestro::core::store_get;
using kestro::core::store_set;

namespace {

// The provider that a reset of the default falls back to. Its single model id, kestro, and its
// base URL are what the tests look for to see that the reset happened.
const char* builtin = R"({"api":"openai-completions","apiKey":"user-1","baseUrl":"https://chat","is_switch":true,
                         "models":[{"id":"kestro","name":"kestro"}]})";

// Two providers besides the built-in one; "p" has three models.
Json providers_with_builtin() {
  // The values are picked for the lookup cases: small exists in both p and q, x/y has a slash
  // inside the id, ÄBC needs case folding beyond ASCII, and the empty name is what an empty search
  // text matches.
  return Json{{"kestro", j(builtin)},
              {"p", j(R"({"api":"a","apiKey":"k","baseUrl":"u","is_switch":true,
                          "models":[{"id":"GPT-4","name":"Big"},{"id":"small","name":"ÄBC"},{"id":"x/y","name":""}]})")},
              {"q", j(R"({"api":"a","apiKey":"k","baseUrl":"u","is_switch":false,"models":[{"id":"small","name":"q-small"}]})")}};
}

// GoogleTest builds a new fixture for each test, so tests do not see each other's store. The cases
// of one table do share it, which is why the loops put their starting values back at the top of
// each round.
class ModelsManager : public ::testing::Test {
 protected:
  // Must stay ahead of test_app: members are built in this order, and the application takes its
  // folders from here. They are destroyed in reverse, so the application goes before its folders.
  GatewayFolders folders;
  TestApp test_app{folders};
  kestro::shell::App& app = test_app.app();
  // The in-memory provider map handed to the manager calls.
  ProviderMap mirror;

  // A missing key comes back as the text <absent>, which keeps it apart from a stored null.
  Json get(const char* key) { return store_get(app, key, Json("<absent>")).value(); }
  // A failed assertion marks the test as failed but returns only from this helper, not from the
  // calling test.
  void put(const char* key, Json value) { ASSERT_TRUE(store_set(app, key, std::move(value)).has_value()); }
  // Expects the stored default to be a provider record with a models list. The ids are returned in
  // stored order.
  std::vector<std::string> default_ids() {
    std::vector<std::string> ids;
    // Held by name because the loop walks a part of it, which has to stay alive until the loop
    // ends.
    const Json stored = get(agent_default_model_key);
    for (const auto& m : stored["models"]) ids.push_back(m["id"]);
    return ids;
  }
  std::string default_provider_url() { return get(agent_default_model_key)["baseUrl"]; }
};

}  // namespace

// A name is split at its first slash into provider and model part: p/x/Y asks provider p for x/Y
// and finds x/y. The provider must match exactly, so P fails, while the model part is compared
// with ids and names without regard to case. The stored default is the provider's record cut down
// to the matching models. Without a slash all models stay; p/ matches the empty name; p/none
// succeeds and leaves an empty list.
TEST_F(ModelsManager, ChoosingTheDefaultModel) {
  struct Case {
    const char* name;
    std::string error;
    std::vector<std::string> kept_ids;
  } cases[] = {
      {"kestro/Kestro", "", {"kestro"}},
      {"p", "", {"GPT-4", "small", "x/y"}},
      {"p/", "", {"x/y"}},
      {"p/gpt-4", "", {"GPT-4"}},
      {"p/big", "", {"GPT-4"}},
      {"p/äbc", "", {"small"}},
      {"p/x/Y", "", {"x/y"}},
      {"p/none", "", {}},
      {"P/gpt-4", "未找到模型: P", {}},
      {"nobody/x", "未找到模型: nobody", {}},
  };
  for (const auto& c : cases) {
    put(local_models_key, providers_with_builtin());
    // A marker no successful call would leave behind, so a failed choice can be shown not to have
    // written anything.
    put(agent_default_model_key, Json("before"));
    // Emptied so that the three entries expected below must come from this call and not from the
    // round before.
    mirror.clear();
    auto r = set_current_model(mirror, app, c.name);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.name;
      EXPECT_EQ(get(agent_default_model_key), Json("before")) << c.name;
      EXPECT_TRUE(mirror.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    EXPECT_EQ(default_ids(), c.kept_ids) << c.name;
    // The whole provider map is copied in, not just the chosen provider.
    EXPECT_EQ(mirror.size(), 3u) << c.name;
  }
}

// The first printed line carries the name raw, the second shows the model part quoted and escaped,
// or None when there is no slash. The name used here ends in a newline, which is why the expected
// text has an empty line after the raw form.
TEST_F(ModelsManager, SetCurrentModelPrintsTheNameAndItsParts) {
  put(local_models_key, providers_with_builtin());
  testing::internal::CaptureStdout();
  // No model of p matches this odd text, yet the call succeeds because the provider exists.
  ASSERT_TRUE(set_current_model(mirror, app, "p/a\"b\\c\n").has_value());
  (void)set_current_model(mirror, app, "nobody");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "set_current_model: p/a\"b\\c\n\nprovider_name: p ------> Some(\"a\\\"b\\\\c\\n\")\n"
            "set_current_model: nobody\nprovider_name: nobody ------> None\n");
}

// The stored default may be a whole provider record, taken as it stands, or a bare model, which is
// looked up among the providers by id or by name. The bare GPT-4 named other still finds p through
// its id and gives the base URL u. Values of another shape count as no default.
TEST_F(ModelsManager, ReadingTheStoredDefault) {
  struct Case {
    const char* name;
    Json stored;  // "<absent>": no key
    std::optional<std::string> provider_url;  // none: no default
  } cases[] = {
      {"absent", Json("<absent>"), std::nullopt},
      {"null", Json(nullptr), std::nullopt},
      {"empty object", Json::object(), std::nullopt},
      {"a provider record", j(R"({"api":"","apiKey":"","baseUrl":"stored","models":[]})"), "stored"},
      {"a bare model found by id", j(R"({"id":"GPT-4","name":"other"})"), "u"},
      {"a bare model found by name", j(R"({"id":"nope","name":"kestro"})"), "https://chat"},
      {"a bare model nobody has", j(R"({"id":"nope","name":"nope"})"), std::nullopt},
      {"a number", Json(5), std::nullopt},
  };
  for (const auto& c : cases) {
    put(local_models_key, providers_with_builtin());
    if (c.stored == Json("<absent>")) {
      put(agent_default_model_key, Json(nullptr));
    } else {
      put(agent_default_model_key, c.stored);
    }
    auto r = load_agent_default_model(app);
    // There are two levels here: the outer result says whether the read worked, the inner optional
    // whether a default exists. A value that makes no sense, such as 5, is a success with an empty
    // optional.
    ASSERT_TRUE(r.has_value()) << c.name;
    ASSERT_EQ(r->has_value(), c.provider_url.has_value()) << c.name;
    if (c.provider_url) {
      EXPECT_EQ((*r)->baseUrl, *c.provider_url) << c.name;
    }
  }
  // A bare model resolves to the whole record of its provider.
  put(agent_default_model_key, j(R"({"id":"x/y","name":"zzz"})"));
  auto whole = load_agent_default_model(app).value();
  ASSERT_TRUE(whole.has_value());
  // All three models of p are present, unlike the record that set_current_model stores, which
  // keeps just the matches.
  EXPECT_EQ(whole->models.size(), 3u);
  EXPECT_EQ(get(agent_default_model_key), j(R"({"id":"x/y","name":"zzz"})")) << "nothing is written back";
}

// The reset is decided by model ids and not by the provider's name. With p/small as default,
// switching q off resets it because q has the id small too; with p/big the default holds GPT-4,
// which q lacks, so it stays.
TEST_F(ModelsManager, SwitchingAProviderOff) {
  struct Case {
    const char* name;
    // Given to set_current_model, so it follows the same provider/model form.
    const char* default_name;  // set before the switch
    const char* provider;
    bool status;
    bool builtin_present;
    std::string error;
    std::vector<std::string> default_after;
  } cases[] = {
      {"on never touches the default", "p/big", "p", true, true, "", {"GPT-4"}},
      {"off restores the built-in default", "p/big", "p", false, true, "", {"kestro"}},
      {"off of another provider sharing an id resets too", "p/small", "q", false, true, "", {"kestro"}},
      {"off of an unrelated provider", "p/big", "q", false, true, "", {"GPT-4"}},
      {"unknown provider", "p/big", "zz", false, true, "未找到模型: zz", {"GPT-4"}},
      {"off without a built-in record keeps the default", "p/big", "p", false, false, "", {"GPT-4"}},
  };
  for (const auto& c : cases) {
    Json providers = providers_with_builtin();
    put(local_models_key, providers);
    ASSERT_TRUE(set_current_model(mirror, app, c.default_name).has_value()) << c.name;
    // Taken out after the default was set, so the mirror still has the built-in record while the
    // store does not. The default then stays as it is, which shows that the stored map decides.
    if (!c.builtin_present) {
      providers.erase("kestro");
      put(local_models_key, providers);
    }
    auto r = set_provider_switch(mirror, app, c.provider, c.status);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_EQ(get(local_models_key)[c.provider]["is_switch"], c.status) << c.name;
      // The switch has to change in the mirror together with the store.
      EXPECT_EQ(mirror.at(c.provider).is_switch, c.status) << c.name;
    } else {
      EXPECT_EQ(r.error(), c.error) << c.name;
      // An unknown provider must leave the whole stored map as it was.
      EXPECT_EQ(get(local_models_key), providers) << c.name;
    }
    EXPECT_EQ(default_ids(), c.default_after) << c.name;
  }
}

// Covers the two ways a default can lose its model: deleting a custom model, or saving a provider
// record that no longer lists it. They differ when there is no built-in record to fall back to.
// The deletion still goes through and leaves the default alone, while the save fails as a whole.
TEST_F(ModelsManager, RemovingTheDefaultsModel) {
  enum class Op { delete_custom, save_without, save_keeping, save_new_provider };
  struct Case {
    const char* name;
    Op op;
    bool builtin_present;
    std::string error;
    std::vector<std::string> default_after;
    // Whether the stored provider map must differ afterwards. It is looked at for the save
    // operations only, since a deletion is judged by the list it returns.
    bool saved;
  } cases[] = {
      {"deleting the default's id resets it", Op::delete_custom, true, "", {"kestro"}, true},
      {"deleting it without a built-in record still completes", Op::delete_custom, false, "", {"GPT-4"}, true},
      {"a saved record that drops the default's model resets it", Op::save_without, true, "", {"kestro"}, true},
      {"dropping it without a built-in record fails and saves nothing", Op::save_without, false,
       "未找到模型: kestro", {"GPT-4"}, false},
      {"a saved record that keeps every id leaves the default", Op::save_keeping, true, "", {"GPT-4"}, true},
      {"a new provider leaves the default", Op::save_new_provider, false, "", {"GPT-4"}, true},
  };
  for (const auto& c : cases) {
    Json providers = providers_with_builtin();
    put(local_models_key, providers);
    // The custom list of p repeats the id GPT-4, so deleting that entry touches the id the default
    // is using.
    put(custom_models_key, j(R"({"p":[{"id":"GPT-4","name":"Big"},{"id":"other","name":"o"}]})"));
    ASSERT_TRUE(set_current_model(mirror, app, "p/gpt-4").has_value()) << c.name;
    if (!c.builtin_present) {
      providers.erase("kestro");
      put(local_models_key, providers);
    }
    // Taken after the built-in record may have been removed, so that this removal does not count
    // as a change made by the save.
    const Json before = get(local_models_key);
    // Starts out as a success. The deletion does not assign it, having checked its own result
    // inside its branch.
    std::expected<void, std::string> r;
    switch (c.op) {
      case Op::delete_custom: {
        auto list = delete_custom_model(mirror, app, "p", "GPT-4");
        ASSERT_TRUE(list.has_value()) << c.name;
        EXPECT_EQ(*list, (std::vector<Model>{{"other", "o"}})) << c.name;
        break;
      }
      case Op::save_without:
        // The new record keeps small but drops GPT-4, the one model in the default.
        r = save_model_config(mirror, app, "p", ModelApiConfig{"u2", "k", "a", {{"small", "s"}}, true});
        break;
      case Op::save_keeping:
        // GPT-4 gets another name and keeps its id, which is enough for the default to stay.
        r = save_model_config(mirror, app, "p",
                              ModelApiConfig{"u2", "k", "a", {{"GPT-4", "renamed"}, {"small", "s"}, {"x/y", ""}, {"new", "n"}}, true});
        break;
      case Op::save_new_provider:
        // Nothing was stored under this name before, so no model can be lost and the save works
        // without the built-in record.
        r = save_model_config(mirror, app, "fresh", ModelApiConfig{"u2", "k", "a", {}, false});
        break;
    }
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    EXPECT_EQ(default_ids(), c.default_after) << c.name;
    if (c.op != Op::delete_custom) {
      EXPECT_EQ(get(local_models_key) != before, c.saved) << c.name;
    }
  }
}

// The steps build on one another in a single store, so their order matters.
TEST_F(ModelsManager, CustomModelLists) {
  put(custom_models_key, j(R"({"p":[{"id":"a","name":"A"}]})"));
  // An id already in the provider's list is refused, and the next check shows that the old name A
  // was kept.
  EXPECT_EQ(insert_custom_model(mirror, app, "p", {"a", "again"}).error(), "模型ID已存在: a");
  EXPECT_EQ(get(custom_models_key), j(R"({"p":[{"id":"a","name":"A"}]})"));
  // Ids are compared exactly here, so A may stand beside a, unlike in set_current_model, which
  // ignores case.
  EXPECT_EQ(insert_custom_model(mirror, app, "p", {"A", "other case"})->size(), 2u);
  // A provider without a list gets one, and the same id may appear under different providers.
  EXPECT_EQ(insert_custom_model(mirror, app, "new", {"a", "A"}).value(), (std::vector<Model>{{"a", "A"}}));
  EXPECT_EQ(replace_custom_model(mirror, app, "p", "zz", {"b", "B"}).error(), "模型ID不存在: zz");
  // The replacement takes the place of the old entry and is not checked against the other ids, so
  // the list now holds the id a twice.
  EXPECT_EQ(replace_custom_model(mirror, app, "p", "A", {"a", "dup"}).value(),
            (std::vector<Model>{{"a", "A"}, {"a", "dup"}}));
  // Deleting from an unknown provider succeeds and leaves an empty list stored for it, as the full
  // value below shows.
  EXPECT_EQ(delete_custom_model(mirror, app, "empty", "nothing").value(), std::vector<Model>{});
  EXPECT_EQ(get(custom_models_key), j(R"({"empty":[],"new":[{"id":"a","name":"A"}],
                                          "p":[{"id":"a","name":"A"},{"id":"a","name":"dup"}]})"));
  // Both entries with the id a go at once, not just the first.
  EXPECT_EQ(delete_custom_model(mirror, app, "p", "a").value(), std::vector<Model>{});
  EXPECT_EQ(custom_models_for_provider(mirror, app, "new").value(), (std::vector<Model>{{"a", "A"}}));
  // Reading an unknown provider gives an empty list instead of an error.
  EXPECT_EQ(custom_models_for_provider(mirror, app, "none").value(), std::vector<Model>{});
}

// The built-in provider is left out even when it is on. The match is exact, so Kestro with a
// capital K is listed like an ordinary provider.
TEST_F(ModelsManager, EnabledProviderNames) {
  ProviderMap map;
  map["kestro"].is_switch = true;
  map["Kestro"].is_switch = true;
  map["on"].is_switch = true;
  map["off"].is_switch = false;
  auto names = enabled_provider_names(map);
  // Sorted so that the check does not depend on the order in which the names are returned.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Kestro", "on"}));
}

TEST_F(ModelsManager, AStoredMapThatDoesNotReadIsNeverOverwritten) {
  // The record good is readable even without its switch; bad has just api, so baseUrl is the first
  // field reported missing. One unreadable record makes the whole map unreadable, and writing back
  // only the good part would lose the other.
  const Json bad_local = j(R"({"good":{"api":"","apiKey":"","baseUrl":"","models":[]},"bad":{"api":""}})");
  const Json bad_custom = j(R"({"good":[{"id":"a","name":"b"}],"bad":5})");
  const std::string local_error = "读取 local_models 失败: missing field `baseUrl`";
  const std::string custom_error = "读取 custom_models 失败: invalid type: integer `5`, expected a sequence";
  // Drops the returned map or list and keeps the error, so that calls with different result types
  // fit the one function type of the table.
  auto done = [](const auto& r) -> std::expected<void, std::string> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // The pointers and the by-reference captures refer to locals declared above, which outlive the
  // table.
  struct Case {
    const char* name;
    std::function<std::expected<void, std::string>()> write;
    const char* key;
    const Json* stored;
    const std::string* error;
  };
  const Case cases[] = {
      {"save_model_config", [&] { return save_model_config(mirror, app, "x", ModelApiConfig{}); }, local_models_key,
       &bad_local, &local_error},
      {"set_provider_switch", [&] { return set_provider_switch(mirror, app, "good", true); }, local_models_key,
       &bad_local, &local_error},
      {"init_models_manager", [&] { return done(init_models_manager(mirror, app)); }, local_models_key, &bad_local,
       &local_error},
      {"insert_custom_model", [&] { return done(insert_custom_model(mirror, app, "good", {"c", "d"})); },
       custom_models_key, &bad_custom, &custom_error},
      {"replace_custom_model", [&] { return done(replace_custom_model(mirror, app, "good", "a", {"c", "d"})); },
       custom_models_key, &bad_custom, &custom_error},
      {"delete_custom_model", [&] { return done(delete_custom_model(mirror, app, "good", "a")); }, custom_models_key,
       &bad_custom, &custom_error},
  };
  for (const auto& c : cases) {
    put(c.key, *c.stored);
    auto r = c.write();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), *c.error) << c.name;
    // The stored value must come through unchanged, including the parts that cannot be read.
    EXPECT_EQ(get(c.key), *c.stored) << c.name;
  }
  // Readers see an empty map instead.
  put(local_models_key, bad_local);
  // The read itself counts as a success, so a caller cannot tell this map from an empty one.
  EXPECT_TRUE(load_local_models(app)->empty());
  // Even the readable record good is not found, because the map is taken as empty as a whole.
  EXPECT_EQ(set_current_model(mirror, app, "good").error(), "未找到模型: good");
  put(custom_models_key, bad_custom);
  EXPECT_TRUE(custom_models_for_provider(mirror, app, "good")->empty());
  put(local_models_key, Json("not a map"));
  // A text is refused by the writers just like a map with a bad record, unlike null or a list.
  EXPECT_EQ(save_model_config(mirror, app, "x", ModelApiConfig{}).error(),
            "读取 local_models 失败: invalid type: string \"not a map\", expected a map");
}

// A cleared key or an empty list stored by a page holds no map: the writers
// start from an empty one and replace it, and the manager still picks its
// default model.
TEST_F(ModelsManager, ANullOrListValueIsReplacedByTheNextWrite) {
  struct Case {
    const char* name;
    Json stored;
  } cases[] = {{"null", Json(nullptr)}, {"empty array", Json::array()}, {"array", j(R"([{"id":"a","name":"b"}])")}};
  for (const auto& c : cases) {
    put(custom_models_key, c.stored);
    auto inserted = insert_custom_model(mirror, app, "p", {"m", "n"});
    ASSERT_TRUE(inserted.has_value()) << c.name << ": " << inserted.error();
    // Just the new entry is left. In the third case the old list had an element, and that is
    // dropped too.
    EXPECT_EQ(get(custom_models_key), j(R"({"p":[{"id":"m","name":"n"}]})")) << c.name;

    put(local_models_key, c.stored);
    // Each round has to start the manager without a default.
    put(agent_default_model_key, Json(nullptr));
    auto started = init_models_manager(mirror, app);
    ASSERT_TRUE(started.has_value()) << c.name << ": " << started.error();
    // With no providers to choose from, starting still succeeds and stores an empty object in
    // place of the null or list.
    EXPECT_EQ(get(local_models_key), Json::object()) << c.name;
    ASSERT_TRUE(save_model_config(mirror, app, "kestro", *model_config_from_json(j(builtin))).has_value()) << c.name;
    EXPECT_EQ(get(local_models_key).size(), 1u) << c.name;
  }
}

// Starting the manager reads the provider map, writes it back in the record form, and chooses the
// built-in provider when no default is stored. Without a built-in record it succeeds all the same
// and the default stays null.
TEST_F(ModelsManager, StartingTheManager) {
  struct Case {
    const char* name;
    bool builtin_present;
    Json stored_default;  // null: none
    std::vector<std::string> default_after;  // empty with none: still none
  } cases[] = {
      {"no default: the built-in one is chosen", true, Json(nullptr), {"kestro"}},
      {"no default and no built-in record", false, Json(nullptr), {}},
      {"a stored default stays", true, j(R"({"api":"","apiKey":"","baseUrl":"mine","models":[{"id":"m","name":"m"}]})"),
       {"m"}},
  };
  for (const auto& c : cases) {
    Json providers = providers_with_builtin();
    if (!c.builtin_present) providers.erase("kestro");
    // A copy of the map in which p lacks its switch and has a member the record does not know, to
    // make the rewriting visible.
    Json loose = providers;
    loose["p"].erase("is_switch");
    loose["p"]["extra"] = 1;
    put(local_models_key, loose);
    put(agent_default_model_key, c.stored_default);
    mirror.clear();
    auto r = init_models_manager(mirror, app);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    // The returned map has an entry for each stored provider: three, or two without the built-in
    // one.
    EXPECT_EQ(r->size(), providers.size()) << c.name;
    EXPECT_EQ(get(local_models_key)["p"].contains("extra"), false) << c.name << ": rewritten in the record form";
    // The sample has p switched on, but the switch was erased above; a missing one reads as off,
    // and that is what gets written out.
    EXPECT_EQ(get(local_models_key)["p"]["is_switch"], false) << c.name;
    if (c.default_after.empty()) {
      EXPECT_TRUE(get(agent_default_model_key).is_null()) << c.name;
    } else {
      EXPECT_EQ(default_ids(), c.default_after) << c.name;
    }
  }
}
