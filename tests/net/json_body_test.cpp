#include "net/json_body.hpp"

#include <gtest/gtest.h>

#include "net/replies.hpp"
#include "net_test_support.hpp"

using namespace kestro;
using namespace kestro::net;
using namespace kestro::net::testing;

namespace {

struct StatePair {
  std::string state;
  std::string detail;
};

// A record of two required texts, read the way routes read their records.
std::expected<StatePair, JsonDataError> decode_state(const JsonBody& body) {
  const auto& value = body.value;
  if (!value.is_object()) return std::unexpected(JsonDataError{"", util::invalid_type_text(value, "struct StatePair")});
  if (auto twice = body.duplicate_key_in("")) {
    return std::unexpected(JsonDataError{"", "duplicate field `" + std::string(*twice) + "`"});
  }
  StatePair pair;
  for (auto [key, target] : {std::pair{"state", &pair.state}, std::pair{"detail", &pair.detail}}) {
    const auto* member = util::find_member(value, key);
    if (!member) return std::unexpected(JsonDataError{"", "missing field `" + std::string(key) + "`"});
    if (!member->is_string()) return std::unexpected(JsonDataError{key, util::invalid_type_text(*member, "a string")});
    *target = member->get<std::string>();
  }
  return pair;
}

Handler state_handler(TrailingContent trailing) {
  return [trailing](Request request) -> asio::awaitable<Response> {
    auto pair = read_json_body(request, decode_state, trailing);
    if (!pair) co_return std::move(pair).error();
    co_return text_reply(http::status::ok, pair->state + "/" + pair->detail);
  };
}

constexpr std::size_t json_limit = 4096;

}  // namespace

// The refusal table of JSON routes: each fault gets its status and text, in
// the order the checks run (content type, size, syntax, data).
TEST(JsonBody, RefusesEachFaultWithItsStatusAndText) {
  util::Runtime runtime(2, 2);
  Router router;
  RouteOptions json_only{.before_body = require_json_content_type};
  router.add(http::verb::post, "/state", state_handler(TrailingContent::refuse), json_only);
  router.add(http::verb::post, "/first-value", state_handler(TrailingContent::ignore), json_only);
  ServerLimits limits;
  limits.body_limit = json_limit;
  TestServer server(runtime, std::move(router), limits);
  HttpClient client(runtime);

  const std::string good = R"({"state":"war","detail":"x"})";
  const std::string data_prefix(json_data_refusal_prefix);
  const std::string syntax_prefix(json_syntax_refusal_prefix);
  struct Case {
    const char* name;
    const char* path;
    std::optional<std::string> content_type;
    std::string body;
    int status;
    std::string text;  // exact, or the beginning when `prefix_only`
    bool prefix_only = false;
  };
  const Case cases[] = {
      {"accepted", "/state", "application/json", good, 200, "war/x"},
      {"parameters allowed", "/state", "application/json; charset=utf-8", good, 200, "war/x"},
      {"+json subtype", "/state", "application/vnd.office+json", good, 200, "war/x"},
      {"case of the type", "/state", "Application/JSON", good, 200, "war/x"},
      {"extra key ignored", "/state", "application/json", R"({"state":"a","detail":"b","more":[1]})", 200, "a/b"},
      {"no content type", "/state", std::nullopt, good, 415, std::string(json_content_type_refusal_text)},
      {"text content type", "/state", "text/plain; charset=utf-8", good, 415,
       std::string(json_content_type_refusal_text)},
      {"json-like subtype", "/state", "application/jsonx", good, 415, std::string(json_content_type_refusal_text)},
      {"content type before size", "/state", "text/plain", std::string(json_limit + 1, ' '), 415,
       std::string(json_content_type_refusal_text)},
      {"over the limit", "/state", "application/json", std::string(json_limit + 1, ' '), 413,
       std::string(body_too_large_text)},
      {"empty body", "/state", "application/json", "", 400, syntax_prefix, true},
      {"cut off", "/state", "application/json", R"({"state":)", 400, syntax_prefix, true},
      {"trailing content", "/state", "application/json", good + " x", 400, syntax_prefix, true},
      {"trailing content not examined", "/first-value", "application/json", good + " x", 200, "war/x"},
      {"byte-order mark", "/state", "application/json", "\xEF\xBB\xBF" + good, 400, syntax_prefix, true},
      {"nested too deep", "/state", "application/json", std::string(200, '[') + std::string(200, ']'), 400,
       syntax_prefix + "recursion limit exceeded", true},
      {"wrong value type", "/state", "application/json", R"({"state":1,"detail":"x"})", 422,
       data_prefix + "state: invalid type: integer `1`, expected a string"},
      {"null is not a text", "/state", "application/json", R"({"state":"a","detail":null})", 422,
       data_prefix + "detail: invalid type: null, expected a string"},
      {"missing key", "/state", "application/json", R"({"state":"a"})", 422, data_prefix + "missing field `detail`"},
      {"key given twice", "/state", "application/json", R"({"state":"a","state":"b","detail":"c"})", 422,
       data_prefix + "duplicate field `state`"},
      {"not an object", "/state", "application/json", R"("war")", 422,
       data_prefix + "invalid type: string \"war\", expected struct StatePair"},
  };
  for (const auto& c : cases) {
    HttpRequest request = get(server.url(c.path));
    request.method = "POST";
    request.body = c.body;
    if (c.content_type) request.headers.add("Content-Type", *c.content_type);
    auto response = run(runtime, client.fetch(request));
    ASSERT_TRUE(response) << c.name << ": " << response.error().text;
    EXPECT_EQ(response->status, c.status) << c.name;
    if (c.prefix_only) {
      EXPECT_TRUE(response->body.starts_with(c.text)) << c.name << ": " << response->body;
    } else {
      EXPECT_EQ(response->body, c.text) << c.name;
    }
    if (c.status != 200) {
      EXPECT_EQ(response->headers.get("Content-Type"), text_content_type) << c.name;
      EXPECT_FALSE(response->headers.get("Access-Control-Allow-Origin")) << c.name;
    }
  }
}

// Keys given twice are reported with the path of the object holding them, so
// a record nested in another can refuse its own duplicates.
TEST(JsonBody, ReportsDuplicateKeysWithTheirObjectPath) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::pair<std::string, std::string>> duplicates;
  };
  const Case cases[] = {
      {"none", R"({"a":1,"b":{"a":2}})", {}},
      {"top level", R"({"a":1,"a":2})", {{"", "a"}}},
      {"nested object", R"({"m":{"k":1,"k":2}})", {{"m", "k"}}},
      {"inside an array", R"({"list":[{"x":1},{"x":1,"x":2}]})", {{"list[1]", "x"}}},
  };
  for (const auto& c : cases) {
    auto body = parse_json_body(c.text, TrailingContent::refuse);
    ASSERT_TRUE(body) << c.name << ": " << body.error();
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& d : body->duplicate_keys) found.emplace_back(d.object_path, d.key);
    EXPECT_EQ(found, c.duplicates) << c.name;
  }
  auto later_wins = parse_json_body(R"({"a":1,"a":2})", TrailingContent::refuse);
  ASSERT_TRUE(later_wins);
  EXPECT_EQ(later_wins->value, (util::Json{{"a", 2}}));
}
