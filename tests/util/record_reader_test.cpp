/*
 * Checks how JSON text is read against a declared record shape: the value produced, and the exact
 * wording, path and position of a fault. Small functions build the shapes, each table row pairs a
 * text with a ValueSpec and the expected outcome, and check runs the row through read_json and
 * compares. Faults come in two kinds, syntax for the text itself and data for a value that does
 * not fit its shape. Lines count from 1, and column 0 means that nothing on the line has been read
 * yet. The last test goes through read_record and looks at the joined error text.
 */
#include "util/record_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestro::util {
namespace {

// Declaration order matters: the array form fills fields by position, so ["war","x"] sets state
// first, and the message for an unknown field lists the names in this order.
RecordSpec set_state_spec() {
  return {"SetStateRequest", {required("state", ValueSpec::string()), required("detail", ValueSpec::string())}};
}

// Each default is a function that returns the value to use when its field is absent. An explicit
// null does not count as absent: for session_id it is refused as a wrong type.
RecordSpec chat_spec() {
  return {"ChatRequest",
          {required("message", ValueSpec::string()),
           defaulted("session_id", ValueSpec::string(), [] { return Json("office:20250301"); }),
           defaulted("user_id", ValueSpec::string(), [] { return Json("office_emperor"); }),
           defaulted("channel", ValueSpec::string(), [] { return Json("office"); })}};
}

// A record holding a list of records, with optional fields.
RecordSpec callback_spec() {
  // Leaving out the optional text and giving it as null read the same: the resulting record holds
  // text with null either way.
  RecordSpec message{"Outgoing",
                     {required("type", ValueSpec::string()), required("to", ValueSpec::string()),
                      optional("text", ValueSpec::string())}};
  return {"Callback",
          {required("accountId", ValueSpec::string()),
           required("messages", ValueSpec::list_of(ValueSpec::record_of(std::move(message))))}};
}

// The same fields as set_state_spec, but a key outside them is an error. Without this setting such
// a key is skipped together with whatever value it holds.
RecordSpec strict_spec() {
  RecordSpec spec = set_state_spec();
  spec.unknown = UnknownFields::refuse;
  return spec;
}

// For a value of the wrong type, path leads to that value, as in messages[0].to. For a missing,
// duplicate or unknown field it leads to the record concerned, so it is empty at the top level,
// and the message carries the field's name.
struct Expected {
  ReadErrorKind kind;
  std::string path;
  std::string message;
};

// A syntax fault is expected with an empty path even when it lies inside a list or an object.
Expected syntax(std::string message) { return {ReadErrorKind::syntax, "", std::move(message)}; }
Expected data(std::string path, std::string message) { return {ReadErrorKind::data, std::move(path), std::move(message)}; }

// A row must fill in value or error: check looks at value first and, when that is empty, reads
// error without asking whether it is there. A bare {} in the value column means no value, which is
// not the same as a Json null.
struct Case {
  const char* name;
  std::string text;
  ValueSpec spec;
  std::optional<Json> value;       // the record read, or
  std::optional<Expected> error;   // the fault reported
  // Only the row with garbage after a complete object passes ignore; the object before the garbage
  // is still read in full.
  TrailingText trailing = TrailingText::refuse;
};

// This returns void because a failed ASSERT leaves the function with a plain return. That ends the
// current row only, and the caller's loop goes on, so one run reports every failing row.
void check(const Case& c) {
  auto read = read_json(c.text, c.spec, c.trailing);
  if (c.value) {
    ASSERT_TRUE(read) << c.name << ": " << read_error_text(read.error());
    EXPECT_EQ(*read, *c.value) << c.name;
    return;
  }
  ASSERT_FALSE(read) << c.name << ": read " << read->dump();
  EXPECT_EQ(read.error().kind, c.error->kind) << c.name << ": " << read.error().message;
  EXPECT_EQ(read.error().path, c.error->path) << c.name;
  // The message is compared whole, so its "at line … column …" ending is checked here as text. The
  // separate line and column numbers are checked in the last test.
  EXPECT_EQ(read.error().message, c.error->message) << c.name;
}

// A braced list whose items are all pairs starting with a string becomes an object, not an array.
// Rows that swap the keys, add unknown ones or use the array form all expect this same value.
const Json state_war = Json{{"state", "war"}, {"detail", "x"}};

TEST(RecordReader, ReadsRecordsFieldByField) {
  const ValueSpec set_state = ValueSpec::record_of(set_state_spec());
  const ValueSpec chat = ValueSpec::record_of(chat_spec());
  // Both {"message":"hi"} and ["hi"] must come to this. In the array form the one element fills
  // the first field, and the three fields left over take their defaults.
  const Json chat_defaults = {{"message", "hi"},
                              {"session_id", "office:20250301"},
                              {"user_id", "office_emperor"},
                              {"channel", "office"}};
  const Case cases[] = {
      {"object", R"({"state":"war","detail":"x"})", set_state, state_war, {}},
      {"white space everywhere", " \n{ \"detail\" :\t\"x\" ,\r\n \"state\": \"war\" }\n", set_state, state_war, {}},
      {"unknown keys are skipped whatever they hold",
       R"({"state":"war","x":[1,{"y":null}],"detail":"x","z":"w"})", set_state, state_war, {}},
      {"array form", R"(["war","x"])", set_state, state_war, {}},
      {"empty texts", R"({"state":"","detail":""})", set_state, Json{{"state", ""}, {"detail", ""}}, {}},
      {"escapes and raw UTF-8", R"({"state":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","detail":"待命"})", set_state,
       Json{{"state", "a\"\\/\b\f\n\r\t\u00e9\U0001F600"}, {"detail", "待命"}}, {}},
      {"defaults of absent fields", R"({"message":"hi"})", chat, chat_defaults, {}},
      {"array form with defaults", R"(["hi"])", chat, chat_defaults, {}},
      {"given fields win over defaults", R"({"channel":"c","message":"hi","user_id":"u","session_id":"s"})", chat,
       Json{{"message", "hi"}, {"session_id", "s"}, {"user_id", "u"}, {"channel", "c"}}, {}},
      {"optional fields absent or null",
       R"({"accountId":"a","messages":[{"type":"t","to":"u","text":null},{"type":"t","to":"v"}]})",
       ValueSpec::record_of(callback_spec()),
       Json{{"accountId", "a"},
            {"messages", Json::array({Json{{"type", "t"}, {"to", "u"}, {"text", nullptr}},
                                      Json{{"type", "t"}, {"to", "v"}, {"text", nullptr}}})}},
       {}},
      {"a complete first value, trailing text not examined", R"({"message":"hi"} garbage {)", chat, chat_defaults, {},
       TrailingText::ignore},
  };
  for (const auto& c : cases) check(c);
}

TEST(RecordReader, NamesTheFaultyFieldAndWhereItWasSeen) {
  const ValueSpec set_state = ValueSpec::record_of(set_state_spec());
  const ValueSpec chat = ValueSpec::record_of(chat_spec());
  const ValueSpec callback = ValueSpec::record_of(callback_spec());
  // The position shows where reading stood when the fault was noticed. In {"state":1,…} the 1 is
  // character 10, and a null there ends at 13, but a map is reported at its opening brace, 10. A
  // missing field is certain only at the closing brace, 17 in the first row. In the array form,
  // too few elements is a data fault that names the full number of fields, 4 for ChatRequest
  // although one is required, while one element too many is a syntax fault where the extra element
  // starts.
  const Case cases[] = {
      {"missing field, at the closing brace", R"({"detail":"xxxx"})", set_state, {},
       data("", "missing field `state` at line 1 column 17")},
      {"missing field on a later line", "{\n  \"detail\": \"x\"\n}", set_state, {},
       data("", "missing field `state` at line 3 column 1")},
      {"duplicate field, at its second key", R"({"state":"a","state":"b","detail":"x"})", set_state, {},
       data("", "duplicate field `state` at line 1 column 20")},
      {"integer for a text", R"({"state":1,"detail":"x"})", set_state, {},
       data("state", "invalid type: integer `1`, expected a string at line 1 column 10")},
      {"null for a text", R"({"state":null,"detail":"x"})", set_state, {},
       data("state", "invalid type: null, expected a string at line 1 column 13")},
      {"object for a text", R"({"state":{},"detail":"x"})", set_state, {},
       data("state", "invalid type: map, expected a string at line 1 column 10")},
      {"text instead of the record", R"("abc")", set_state, {},
       data("", "invalid type: string \"abc\", expected struct SetStateRequest at line 1 column 5")},
      {"number instead of the record", "1", set_state, {},
       data("", "invalid type: integer `1`, expected struct SetStateRequest at line 1 column 1")},
      {"array form too short", R"(["rites"])", set_state, {},
       data("", "invalid length 1, expected struct SetStateRequest with 2 elements at line 1 column 9")},
      {"array form too long", R"(["a","b","c"])", set_state, {}, syntax("trailing characters at line 1 column 10")},
      {"empty array for a record with one required field", "[]", chat, {},
       data("", "invalid length 0, expected struct ChatRequest with 4 elements at line 1 column 2")},
      {"wrong element in the array form", "[1]", chat, {},
       data("[0]", "invalid type: integer `1`, expected a string at line 1 column 2")},
      {"null where a default would apply", R"({"message":"hi","session_id":null})", chat, {},
       data("session_id", "invalid type: null, expected a string at line 1 column 33")},
      {"unknown field refused", R"({"state":"a","other":1})", ValueSpec::record_of(strict_spec()), {},
       data("", "unknown field `other`, expected `state` or `detail` at line 1 column 20")},
      {"missing field of a nested record", R"({"accountId":"a","messages":[{"type":"t","to":"u"},{"type":"t"}]})",
       callback, {}, data("messages[1]", "missing field `to` at line 1 column 63")},
      {"wrong type deep inside", R"({"accountId":"a","messages":[{"type":"t","to":true}]})", callback, {},
       data("messages[0].to", "invalid type: boolean `true`, expected a string at line 1 column 50")},
      {"map for a list", "{}", ValueSpec::list_of(ValueSpec::any()), {},
       data("", "invalid type: map, expected a sequence at line 1 column 1")},
      {"null for a list", "null", ValueSpec::list_of(ValueSpec::any()), {},
       data("", "invalid type: null, expected a sequence at line 1 column 4")},
      {"text for a list", R"("x")", ValueSpec::list_of(ValueSpec::any()), {},
       data("", "invalid type: string \"x\", expected a sequence at line 1 column 3")},
  };
  for (const auto& c : cases) check(c);
}

// A document that is not well-formed is reported as such, also when a value
// before the fault would not have fitted the record.
TEST(RecordReader, SyntaxFaultsComeFirst) {
  const ValueSpec set_state = ValueSpec::record_of(set_state_spec());
  // Exactly the limit must be read, one level more refused. All brackets stand on one line, so the
  // first one over the limit is at column limit + 1, and the fault is reported there, before any
  // closing bracket is reached.
  std::string deep_ok(record_reader_max_depth, '[');
  deep_ok += std::string(record_reader_max_depth, ']');
  std::string too_deep(record_reader_max_depth + 1, '[');
  too_deep += std::string(record_reader_max_depth + 1, ']');
  // An early end is reported at the last character there is: {"state":"a" has 12, and a text
  // ending in a newline gives column 0 of the next line. {"state":1, ends at 11, and that fault is
  // reported although the 1 at column 10 does not fit the record. A wrong character is mostly
  // reported at itself, as the o of nope at column 2. The bytes ED A0 80 would decode to U+D800,
  // half of a surrogate pair, which UTF-8 does not allow.
  const Case cases[] = {
      {"empty text", "", set_state, {}, syntax("EOF while parsing a value at line 1 column 0")},
      {"white space only", "  \n", set_state, {}, syntax("EOF while parsing a value at line 2 column 0")},
      {"early end in an object", R"({"state":"a")", set_state, {}, syntax("EOF while parsing an object at line 1 column 12")},
      {"early end after a value of the wrong type", R"({"state":1,)", set_state, {},
       syntax("EOF while parsing an object at line 1 column 11")},
      {"early end in a list", "[1", ValueSpec::any(), {}, syntax("EOF while parsing a list at line 1 column 2")},
      {"early end in a string", R"(["ab)", ValueSpec::any(), {}, syntax("EOF while parsing a string at line 1 column 4")},
      {"early end after a colon", R"({"a":)", ValueSpec::any(), {}, syntax("EOF while parsing a value at line 1 column 5")},
      {"trailing characters", R"({"state":"a","detail":"b"} x)", set_state, {},
       syntax("trailing characters at line 1 column 28")},
      {"missing colon", R"({"a" 1})", ValueSpec::any(), {}, syntax("expected `:` at line 1 column 6")},
      {"missing comma in a list", "[1 2]", ValueSpec::any(), {}, syntax("expected `,` or `]` at line 1 column 4")},
      {"missing comma in an object", R"({"a":1 "b":2})", ValueSpec::any(), {},
       syntax("expected `,` or `}` at line 1 column 8")},
      {"trailing comma in a list", "[1,]", ValueSpec::any(), {}, syntax("trailing comma at line 1 column 4")},
      {"trailing comma in an object", R"({"a":1,})", ValueSpec::any(), {}, syntax("trailing comma at line 1 column 8")},
      {"key not a string", "{1:2}", ValueSpec::any(), {}, syntax("key must be a string at line 1 column 2")},
      {"unknown word", "nope", ValueSpec::any(), {}, syntax("expected ident at line 1 column 2")},
      {"cut word", "tru", ValueSpec::any(), {}, syntax("EOF while parsing a value at line 1 column 3")},
      {"not a value", "}", ValueSpec::any(), {}, syntax("expected value at line 1 column 1")},
      {"byte-order mark", "\xEF\xBB\xBF{}", ValueSpec::any(), {}, syntax("expected value at line 1 column 1")},
      {"leading zero", "01", ValueSpec::any(), {}, syntax("invalid number at line 1 column 2")},
      {"bare minus", "-x", ValueSpec::any(), {}, syntax("invalid number at line 1 column 2")},
      {"point without digits", "1.x", ValueSpec::any(), {}, syntax("invalid number at line 1 column 3")},
      {"exponent without digits", "1e+", ValueSpec::any(), {}, syntax("EOF while parsing a value at line 1 column 3")},
      {"number too large", "1e400", ValueSpec::any(), {}, syntax("number out of range at line 1 column 5")},
      {"bad escape", R"("\x")", ValueSpec::any(), {}, syntax("invalid escape at line 1 column 3")},
      {"bad hex escape", R"("\u12g4")", ValueSpec::any(), {}, syntax("invalid escape at line 1 column 6")},
      {"lone low surrogate", R"("\udc00")", ValueSpec::any(), {},
       syntax("lone leading surrogate in hex escape at line 1 column 7")},
      {"high surrogate without its pair", R"("\ud83d!")", ValueSpec::any(), {},
       syntax("unexpected end of hex escape at line 1 column 7")},
      {"control character in a string", "\"a\x01\"", ValueSpec::any(), {},
       syntax("control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3")},
      {"invalid UTF-8 in a string", "\"a\xFF\"", ValueSpec::any(), {},
       syntax("invalid unicode code point at line 1 column 3")},
      {"encoded surrogate in a string", "\"\xED\xA0\x80\"", ValueSpec::any(), {},
       syntax("invalid unicode code point at line 1 column 2")},
      {"nesting too deep", too_deep, ValueSpec::any(), {},
       syntax("recursion limit exceeded at line 1 column " + std::to_string(record_reader_max_depth + 1))},
      {"nesting at the limit", deep_ok, ValueSpec::any(), Json::parse(deep_ok), {}},
  };
  for (const auto& c : cases) check(c);
}

TEST(RecordReader, NumbersAndFreeFormValues) {
  // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit integer; one more is read as a
  // float. A whole number outside the range is an "invalid value", as 70000 or -1 for u16, while a
  // fraction for an integer is an "invalid type". The smallest i64 is spelled as a subtraction
  // because 9223372036854775808 does not fit a signed 64-bit literal before the minus applies. A
  // free-form object keeps the later of two equal keys, where a record refuses the second.
  const Case cases[] = {
      {"largest u64", "18446744073709551615", ValueSpec::any(), Json(18446744073709551615ull), {}},
      {"past u64 becomes a float", "18446744073709551616", ValueSpec::any(), Json(18446744073709551616.0), {}},
      {"smallest i64", "-9223372036854775808", ValueSpec::any(), Json(std::int64_t{-9223372036854775807 - 1}), {}},
      {"too small to show is zero", "1e-400", ValueSpec::any(), Json(0.0), {}},
      {"fraction and exponent", "-12.5e-1", ValueSpec::any(), Json(-1.25), {}},
      {"a key given twice keeps the later value", R"({"a":1,"a":[2]})", ValueSpec::any(), Json{{"a", {2}}}, {}},
      {"u16 in range", "65535", ValueSpec::unsigned_integer(16), Json(65535), {}},
      {"u16 out of range", "70000", ValueSpec::unsigned_integer(16), {},
       data("", "invalid value: integer `70000`, expected u16 at line 1 column 5")},
      {"negative for unsigned", "-1", ValueSpec::unsigned_integer(16), {},
       data("", "invalid value: integer `-1`, expected u16 at line 1 column 2")},
      {"fraction for an integer", "1.5", ValueSpec::unsigned_integer(32), {},
       data("", "invalid type: floating point `1.5`, expected u32 at line 1 column 3")},
      {"i8 bounds", "[-128,127]", ValueSpec::list_of(ValueSpec::signed_integer(8)), Json{-128, 127}, {}},
      {"i8 below its bounds", "[-129]", ValueSpec::list_of(ValueSpec::signed_integer(8)), {},
       data("[0]", "invalid value: integer `-129`, expected i8 at line 1 column 5")},
      {"i64 above its bounds", "9223372036854775808", ValueSpec::signed_integer(), {},
       data("", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19")},
      {"integer for a float", "2", ValueSpec::floating(), Json(2.0), {}},
      {"text for a boolean", R"("yes")", ValueSpec::boolean(), {},
       data("", "invalid type: string \"yes\", expected a boolean at line 1 column 5")},
  };
  for (const auto& c : cases) check(c);
}

TEST(RecordReader, ErrorTextPutsThePathFirst) {
  // read_record takes the RecordSpec directly, with no ValueSpec around it.
  auto read = read_record(R"({"state":1,"detail":"x"})", set_state_spec());
  ASSERT_FALSE(read);
  EXPECT_EQ(read_error_text(read.error()), "state: invalid type: integer `1`, expected a string at line 1 column 10");
  // The position that ends the message is also held as numbers, so a caller need not parse the
  // text for it.
  EXPECT_EQ(read.error().line, 1u);
  EXPECT_EQ(read.error().column, 10u);
  // Both fields are absent, and the one declared first is named. The path is empty, so the error
  // text is the message alone, with no colon in front.
  auto missing = read_record("{}", set_state_spec());
  ASSERT_FALSE(missing);
  EXPECT_EQ(read_error_text(missing.error()), "missing field `state` at line 1 column 2");
}

}  // namespace
}  // namespace kestro::util
