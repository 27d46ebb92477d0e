/*
 * Exercises the JSON helpers with small tables of texts and values. Reading goes through
 * parse_json, which sorts object keys, and parse_ordered_json, which keeps them as written; the
 * strictness and depth tests send each text through both, since they must accept and refuse alike.
 * A refusal is expected as an error text in the result.
 */
#include <gtest/gtest.h>

#include "util/json.hpp"

using namespace kestro::util;

TEST(Json, StrictParsingRefusesBomAndTrailingContent) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"object", R"({"a":1})", true},
      {"bom before object", "\xEF\xBB\xBF{\"a\":1}", false},
      {"trailing garbage", R"({"a":1} x)", false},
      {"trailing comma", R"({"a":1,})", false},
      {"empty", "", false},
      {"whitespace around", " [1] \n", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_json(c.text).has_value(), c.ok) << c.name;
    EXPECT_EQ(parse_ordered_json(c.text).has_value(), c.ok) << c.name;
  }
  EXPECT_NE(parse_json("{").error().find("parse error"), std::string::npos);
}

// A value nested past the limit is refused when read, not left to overflow the
// stack of the writer that saves it back; the limit itself still reads and
// writes.
TEST(Json, NestingDeeperThanTheLimitIsRefused) {
  auto nested = [](std::size_t levels, char open, char close, std::string_view inner = "") {
    return std::string(levels, open) + std::string(inner) + std::string(levels, close);
  };
  auto objects = [](std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += R"({"a":)";
    return text + "1" + std::string(levels, '}');
  };
  // Brackets in a string are text, an escaped quote included.
  const std::string in_text = R"({"s":")" + std::string(300, '[') + R"(\"{{{"})";
  for (const auto& text : {nested(json_max_depth, '[', ']'), objects(json_max_depth), in_text}) {
    auto value = parse_json(text);
    ASSERT_TRUE(value.has_value()) << value.error();
    EXPECT_EQ(to_json_text(*value), text);
    EXPECT_TRUE(parse_ordered_json(text).has_value());
  }
  // One level past the limit tests the edge. The 200000-level texts must come back as an ordinary
  // error too, so reading has to stop at the limit instead of following the brackets down.
  for (const auto& text : {nested(json_max_depth + 1, '[', ']'), objects(json_max_depth + 1),
                           nested(200000, '[', ']'), "{\"key\":" + nested(200000, '[', ']', "{}") + "}"}) {
    auto value = parse_json(text);
    ASSERT_FALSE(value.has_value());
    EXPECT_NE(value.error().find("recursion limit exceeded"), std::string::npos) << value.error();
    EXPECT_FALSE(parse_ordered_json(text).has_value());
  }
}

TEST(Json, SortedAndDeclaredOrder) {
  // Keys sort by byte value, so B (0x42) comes before a (0x61).
  EXPECT_EQ(to_json_text(*parse_json(R"({"b":1,"a":2,"B":3})")), R"({"B":3,"a":2,"b":1})");
  EXPECT_EQ(to_json_text(*parse_ordered_json(R"({"b":1,"a":2})")), R"({"b":1,"a":2})");
}

TEST(Json, LookupNeverInserts) {
  const Json doc = *parse_json(R"({"a":{"b":null}})");
  // The copy is not const because operator[] on a non-const value adds a missing key as null.
  // Comparing it with doc at the end shows that nothing was added.
  Json copy = doc;
  EXPECT_EQ(find_member(copy, "x"), nullptr);
  // A key that holds null gives a pointer to that null; nullptr means the key is absent or the
  // value is no object.
  EXPECT_EQ(find_member(copy["a"], "b")->type(), Json::value_t::null);
  EXPECT_EQ(find_member(Json(5), "a"), nullptr);
  EXPECT_EQ(copy, doc);
}

TEST(Json, TextOutputReplacesInvalidUtf8) {
  // The literal is split after \xFF because a hex escape takes in every hex digit that follows,
  // and b is one.
  Json j = std::string("a\xFF" "b");
  EXPECT_EQ(to_json_text(j), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(Json, DescribesValuesLikeARecordReader) {
  struct Case {
    Json value;
    const char* text;
  } cases[] = {
      {Json("30789"), "invalid type: string \"30789\", expected u16"},
      {Json(30789.0), "invalid type: floating point `30789.0`, expected u16"},
      {Json(3.5), "invalid type: floating point `3.5`, expected u16"},
      {Json(true), "invalid type: boolean `true`, expected u16"},
      {Json(nullptr), "invalid type: null, expected u16"},
      {Json::array(), "invalid type: sequence, expected u16"},
      {Json::object(), "invalid type: map, expected u16"},
      {Json(-4), "invalid type: integer `-4`, expected u16"},
  };
  for (const auto& c : cases) EXPECT_EQ(invalid_type_text(c.value, "u16"), c.text) << c.value.dump();
}
