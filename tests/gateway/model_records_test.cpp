/*
 * Table-driven checks of the conversions between Json and the provider and model records. The
 * readers give back either a record or an error text, and the tests compare those texts word for
 * word, so a changed wording breaks them. The writers have two forms, a Json value and the ready
 * text of a command result, and both are fed back to the reader to show that the same record
 * returns.
 */
#include "gateway/model_records.hpp"
#include "gateway_test_support.hpp"

using namespace kestro::gateway;
using gateway_test::j;

// Members may come by name or by position. By name, other members are skipped and a missing
// is_switch reads as false. By position the order is baseUrl, apiKey, api, models, is_switch, and
// the last may be left out. A wrong type is reported in key order, so api comes before baseUrl
// whatever the text says, while missing fields follow the declaration order. In an array a wrong
// type wins over a wrong length: ["u",2] complains about the 2.
TEST(ModelRecords, ProviderReaderTable) {
  struct Case {
    const char* name;
    const char* json;
    std::string error;  // empty: reads
    ModelApiConfig expected{};
  } cases[] = {
      {"full object", R"({"baseUrl":"u","apiKey":"k","api":"a","models":[{"id":"i","name":"n"}],"is_switch":true})", "",
       {"u", "k", "a", {{"i", "n"}}, true}},
      {"no is_switch reads as off", R"({"baseUrl":"u","apiKey":"k","api":"a","models":[]})", "", {"u", "k", "a", {}, false}},
      {"other members skipped", R"({"baseUrl":"u","apiKey":"k","api":"","models":[],"extra":{"x":1},"BaseUrl":5})", "",
       {"u", "k", "", {}, false}},
      {"is_switch null", R"({"baseUrl":"u","apiKey":"k","api":"a","models":[],"is_switch":null})",
       "invalid type: null, expected a boolean"},
      {"is_switch text", R"({"baseUrl":"u","apiKey":"k","api":"a","models":[],"is_switch":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"is_switch number", R"({"baseUrl":"u","apiKey":"k","api":"a","models":[],"is_switch":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"no api", R"({"baseUrl":"u","apiKey":"k","models":[]})", "missing field `api`"},
      {"no models", R"({"baseUrl":"u","apiKey":"k","api":"a"})", "missing field `models`"},
      {"models null", R"({"baseUrl":"u","apiKey":"k","api":"a","models":null})",
       "invalid type: null, expected a sequence"},
      {"baseUrl in other case", R"({"baseurl":"u","apiKey":"k","api":"a","models":[]})", "missing field `baseUrl`"},
      {"apiKey and models missing", R"({"baseUrl":"u","api":"a"})", "missing field `apiKey`"},
      {"first bad member in key order", R"({"baseUrl":1,"api":2,"apiKey":"k","models":[]})",
       "invalid type: integer `2`, expected a string"},
      {"bad model inside", R"({"baseUrl":"u","apiKey":"k","api":"a","models":[{"name":"n"}]})", "missing field `id`"},
      {"array of four", R"(["u","k","a",[["i","n"]]])", "", {"u", "k", "a", {{"i", "n"}}, false}},
      {"array of five", R"(["u","k","a",[],true])", "", {"u", "k", "a", {}, true}},
      {"array of three", R"(["u","k","a"])", "invalid length 3, expected struct ModelApiConfig with 5 elements"},
      {"array of six", R"(["u","k","a",[],true,1])", "invalid length 6, expected fewer elements in array"},
      {"array with a wrong type first", R"(["u",2])", "invalid type: integer `2`, expected a string"},
      {"null", "null", "invalid type: null, expected struct ModelApiConfig"},
      {"text", R"("x")", "invalid type: string \"x\", expected struct ModelApiConfig"},
  };
  for (const auto& c : cases) {
    auto r = model_config_from_json(j(c.json));
    if (c.error.empty()) {
      // The message is built only when the assertion fails, so error() is not called on a result
      // that holds a record.
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_EQ(*r, c.expected) << c.name;
    } else {
      // An unexpected success ends the test here, because error() may be read only from a failed
      // result.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

// A model has two members and neither may be left out, so the array form must hold exactly two
// elements.
TEST(ModelRecords, ModelReaderTable) {
  struct Case {
    const char* name;
    const char* json;
    std::string error;
  } cases[] = {
      {"object", R"({"id":"i","name":"n","x":1})", ""},
      {"array of two", R"(["i","n"])", ""},
      {"only name", R"({"name":"n"})", "missing field `id`"},
      {"only id", R"({"id":"i"})", "missing field `name`"},
      {"numeric id", R"({"id":1,"name":"n"})", "invalid type: integer `1`, expected a string"},
      {"array of one", R"(["i"])", "invalid length 1, expected struct Model with 2 elements"},
      {"array of three", R"(["i","n","x"])", "invalid length 3, expected fewer elements in array"},
      {"boolean", "true", "invalid type: boolean `true`, expected struct Model"},
  };
  for (const auto& c : cases) {
    auto r = model_from_json(j(c.json));
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      // Both accepted forms give the same record, and the extra member x leaves no trace in it.
      EXPECT_EQ(*r, (Model{"i", "n"})) << c.name;
    } else {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
  // A single model object is not taken as a list of one.
  EXPECT_EQ(models_from_json(j(R"({"id":"i"})")).error(), "invalid type: map, expected a sequence");
  // The second element lacks its name, which fails the whole list although the first one reads.
  EXPECT_EQ(models_from_json(j(R"([["a","b"],{"id":"c"}])")).error(), "missing field `name`");
}

TEST(ModelRecords, MapsReadWholeOrNotAtAll) {
  // One map may mix both record forms: b is an object, a is an array of four that leaves out the
  // switch.
  auto good = model_configs_from_json(j(R"({"b":{"baseUrl":"","apiKey":"","api":"","models":[]},"a":["u","k","x",[]]})"));
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->size(), 2u);
  // Record a is good, yet the empty b makes the whole map fail.
  EXPECT_EQ(model_configs_from_json(j(R"({"a":{"baseUrl":"","apiKey":"","api":"","models":[]},"b":{}})")).error(),
            "missing field `baseUrl`");
  EXPECT_EQ(custom_models_from_json(j(R"({"p":[["a","b"]],"q":[1]})")).error(),
            "invalid type: integer `1`, expected struct Model");
  // An empty object is a valid map without entries, not an error.
  EXPECT_TRUE(custom_models_from_json(j("{}"))->empty());
}

TEST(ModelRecords, StoredFormIsKeyOrderedAndResultFormIsDeclarationOrdered) {
  const ModelApiConfig c{"https://x/v1", "键", "openai-completions", {{"m1", "模型一"}, {"m0", "zero"}}, true};
  // Keys come out sorted, api first and models last, while the list of models keeps its own order,
  // m1 before m0.
  EXPECT_EQ(model_config_to_json(c).dump(),
            R"({"api":"openai-completions","apiKey":"键","baseUrl":"https://x/v1","is_switch":true,)"
            R"("models":[{"id":"m1","name":"模型一"},{"id":"m0","name":"zero"}]})");
  EXPECT_EQ(command_result_to_json(c),
            R"({"baseUrl":"https://x/v1","apiKey":"键","api":"openai-completions","models":[{"id":"m1","name":"模型一"},)"
            R"({"id":"m0","name":"zero"}],"is_switch":true})");
  // A missing record becomes the JSON word null, so a page can tell it from a record with empty
  // members.
  EXPECT_EQ(command_result_to_json(std::nullopt), "null");
  EXPECT_EQ(command_result_to_json(ModelApiConfig{"\"q\\", "", "", {}, false}),
            R"({"baseUrl":"\"q\\","apiKey":"","api":"","models":[],"is_switch":false})");

  ProviderMap map;
  map["zeta"] = c;
  map["ab"] = ModelApiConfig{};
  map["a"] = ModelApiConfig{};
  map["B"] = ModelApiConfig{};
  std::string keys;
  const Json written = model_configs_to_json(map);
  for (const auto& [k, v] : written.items()) keys += k + ",";
  // The order is by bytes: capital B (0x42) comes before a (0x61), and a before the longer ab.
  EXPECT_EQ(keys, "B,a,ab,zeta,");
  EXPECT_EQ(model_configs_to_json({}).dump(), "{}");

  // What is read back from the written form, and from a page argument, is the same record.
  EXPECT_EQ(model_config_from_json(model_config_to_json(c)).value(), c);
  // This text is in declaration order, which makes no difference to the record that is read.
  EXPECT_EQ(model_config_from_json(j(command_result_to_json(c).c_str())).value(), c);
}
