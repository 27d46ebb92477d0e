/*
 * Sends raw HTTP requests to a running office server and compares the replies, to pin down which
 * Origin values get through and which headers go back. A refused origin gets a plain-text reply
 * and leaves the stored lists empty, while an allowed one is echoed with Vary: Origin beside it.
 * The refused values sit in one table that is crossed with the routes, so a route that skips the
 * check fails under its own name. Each test starts its own server.
 */
#include <gtest/gtest.h>

#include "office/origin_policy.hpp"
#include "office_test_support.hpp"
#include "shell/origins.hpp"

namespace kestro::office {
namespace {

using namespace testing;

// Replies are compared with this whole list, not searched for it, so an extra Vary or
// Access-Control line on a refusal fails the test.
const std::vector<std::string> refusal_headers = {"Content-Type: text/plain; charset=utf-8"};

struct OriginCase {
  const char* name;
  std::optional<std::string> origin;  // none: no Origin header
  int status;
  std::string body;  // of a refusal
};

// Two kinds of refusal: a value with bytes outside ASCII is malformed (400), and a readable value
// that is not on the list is forbidden (403) and quoted back in the body. Matching is exact text,
// so a trailing slash, a capital scheme or port 1421 is enough to miss. An empty header is also
// told apart from an absent one.
const std::vector<OriginCase>& refused_origins() {
  static const std::vector<OriginCase> cases = {
      {"no Origin header", std::nullopt, 403, "缺少 Origin 头"},
      {"a byte outside ASCII", std::string("kestro://localhost\xC3\xA9"), 400, "Origin 头格式非法"},
      {"a lone high byte", std::string("http://localhost:1420\xFF"), 400, "Origin 头格式非法"},
      {"empty", std::string(""), 403, "不允许的跨域来源: "},
      {"a TAB inside passes the byte test", std::string("kestro://\tlocalhost"), 403, "不允许的跨域来源: kestro://\tlocalhost"},
      {"foreign", std::string("http://evil.example"), 403, "不允许的跨域来源: http://evil.example"},
      {"trailing slash", std::string("http://localhost:1420/"), 403, "不允许的跨域来源: http://localhost:1420/"},
      {"scheme in capitals", std::string("HTTP://localhost:1420"), 403, "不允许的跨域来源: HTTP://localhost:1420"},
      {"null", std::string("null"), 403, "不允许的跨域来源: null"},
      {"another port", std::string("http://127.0.0.1:1421"), 403, "不允许的跨域来源: http://127.0.0.1:1421"},
  };
  return cases;
}

// Built from the shell's own lists, so an origin added there is tested here without a change to
// this file.
std::vector<std::string> allowed() {
  std::vector<std::string> out;
  for (auto o : shell::own_origins) out.emplace_back(o);
  for (auto o : shell::development_origins) out.emplace_back(o);
  return out;
}

struct Route {
  const char* method;
  const char* path;
  const char* body;
};

// Every route the office view uses, refusing the same origins with the same
// plain-text replies, none of which carries a CORS header.
TEST(OfficeOriginPolicy, RefusesOriginsOutsideTheListOnEveryPageRoute) {
  OfficeApp office;
  ASSERT_TRUE(office.start_server());
  // The posts carry a non-empty list on purpose: if a refused one were stored after all, the read
  // at the end of the test would show a 1 in it.
  const Route routes[] = {
      {"GET", "/status", ""},
      {"GET", "/api/persistence", ""},
      {"POST", "/api/dynamics", "[1]"},
      {"POST", "/api/chat-history", "[1]"},
      {"POST", "/api/chat", R"({"message":"hi"})"},
      {"OPTIONS", "/api/chat", ""},
      {"OPTIONS", "/api/persistence", ""},
      {"OPTIONS", "/api/dynamics", ""},
      {"OPTIONS", "/api/chat-history", ""},
  };
  // Nine routes times ten origins make 90 requests against one server, so the name has to carry
  // both the route and the case.
  for (const auto& route : routes) {
    for (const auto& c : refused_origins()) {
      auto reply = raw_request(office.port(), raw_request_text(route.method, route.path, c.origin, route.body));
      std::string name = std::string(route.method) + " " + route.path + ", " + c.name;
      EXPECT_EQ(reply.status, c.status) << name;
      EXPECT_EQ(reply.body, c.body) << name;
      EXPECT_EQ(header_lines_except_transport(reply), refusal_headers) << name;
    }
  }
  // Nothing reached the lists.
  auto persisted = office.get("/api/persistence");
  EXPECT_EQ(persisted.body, R"({"chat_history":[],"governance_dynamics":[]})");
}

TEST(OfficeOriginPolicy, EchoesEachAllowedOriginWithItsCorsHeaders) {
  OfficeApp office;
  ASSERT_TRUE(office.start_server());
  for (const auto& origin : allowed()) {
    struct Case {
      Route route;
      std::vector<std::string> headers;
    };
    // The expected lines are rebuilt for each origin, because the reply must name the very origin
    // that asked and not a wildcard or the first of the list.
    const std::vector<std::string> json_headers = {"Content-Type: application/json", "Vary: Origin",
                                                   "Access-Control-Allow-Origin: " + origin};
    const std::vector<std::string> preflight_headers = {
        "Vary: Origin", "Access-Control-Allow-Origin: " + origin, "Access-Control-Allow-Methods: GET, POST, OPTIONS",
        "Access-Control-Allow-Headers: Content-Type"};
    // The posts send empty lists, which are valid bodies and leave the server as it was for the
    // next origin. A real POST to /api/chat is not among the cases; only its preflight is.
    const Case cases[] = {
        {{"GET", "/status", ""}, json_headers},
        {{"GET", "/api/persistence", ""}, json_headers},
        {{"POST", "/api/dynamics", "[]"}, json_headers},
        {{"POST", "/api/chat-history", "[]"}, json_headers},
        {{"OPTIONS", "/api/chat", ""}, preflight_headers},
        {{"OPTIONS", "/api/persistence", ""}, preflight_headers},
        {{"OPTIONS", "/api/dynamics", ""}, preflight_headers},
        {{"OPTIONS", "/api/chat-history", ""}, preflight_headers},
    };
    for (const auto& c : cases) {
      auto reply = raw_request(office.port(), raw_request_text(c.route.method, c.route.path, origin, c.route.body));
      std::string name = std::string(c.route.method) + " " + c.route.path + " from " + origin;
      EXPECT_EQ(reply.status, 200) << name << ": " << reply.body;
      EXPECT_EQ(header_lines_except_transport(reply), c.headers) << name;
      if (std::string_view(c.route.method) == "OPTIONS") {
        EXPECT_EQ(reply.body, "") << name;
      }
    }
  }
}

// /status and /set_state have no preflight: the framework answers OPTIONS
// there, without the preflight's headers.
TEST(OfficeOriginPolicy, NoPreflightOnTheStatusRoutes) {
  OfficeApp office;
  ASSERT_TRUE(office.start_server());
  for (const char* path : {"/status", "/set_state"}) {
    auto reply = raw_request(office.port(), raw_request_text("OPTIONS", path, std::string(own_origin)));
    EXPECT_EQ(reply.status, 405) << path;
    // The 405 alone would not show that CORS headers are absent, so the lines are searched for the
    // prefix that all of those headers share.
    for (const auto& line : reply.header_lines()) {
      EXPECT_FALSE(line.starts_with("Access-Control")) << path << ": " << line;
    }
  }
}

}  // namespace
}  // namespace kestro::office
