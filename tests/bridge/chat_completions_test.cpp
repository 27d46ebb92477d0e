/*
 * Checks how a chat request is relayed to the gateway: its text is parsed and written again by a
 * fixed record, sent with the caller's token, and the reply, whole or streamed, is reduced to one
 * JSON text with the first choice's content. A FakeGateway is given its answer before each
 * exchange and keeps the requests it received, so the tests see both directions. The fixture's ask
 * runs one exchange and blocks for its answer or error text. The last two tests go through the
 * page command and through the stream reader alone.
 */
#include "bridge/chat_completions.hpp"

#include "bridge/gateway_stream.hpp"
#include "bridge_test_support.hpp"
#include "fakes/fake_gateway.hpp"

using namespace bridge_test;
using kestro::bridge::CompletionsTarget;
using kestro::fakes::FakeGateway;
using kestro::fakes::GatewayAnswer;

namespace {

const std::string whole_request =
    R"({"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":0.5,"max_tokens":9,"stream":false})";
// The stream flag decides how the reply is read: a stream sent in answer to a whole request comes
// back unchanged, and a whole object sent in answer to this request yields empty content.
const std::string stream_request = R"({"model":"m","messages":[],"temperature":1,"max_tokens":9,"stream":true})";

// The exact text of a good answer: the content with the role fixed to assistant, and nothing else
// of the reply. The content goes through to_json_text so that quotes, backslashes and line ends
// are escaped.
std::string result(std::string_view content) {
  return R"({"choices":[{"index":0,"message":{"content":)" + kestro::util::to_json_text(Json(content)) +
         R"(,"role":"assistant"}}]})";
}

// usage brings its own leading comma, so passing an empty string drops the field and still leaves
// valid JSON.
std::string response_with(
    const std::string& choices,
    const std::string& usage = R"(,"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})") {
  return R"({"id":"c1","object":"chat.completion","created":1700000000,"model":"m","choices":)" + choices + usage + "}";
}

// One stream event: a data line and the blank line that ends it. Line ends inside content are
// escaped by the JSON writer, so the event stays on one data line.
std::string chunk(std::string_view content) {
  return "data: " + kestro::util::to_json_text(Json{{"choices", {{{"index", 0}, {"delta", {{"content", content}}}}}}}) +
         "\n\n";
}

class Completions : public ::testing::Test {
 protected:
  kestro::util::Runtime runtime{2, 2};
  FakeGateway gateway;

  // Runs send_to_gateway on the runtime and blocks the test until it has answered. Without a
  // target the fake gateway's address is used with the target's default limits.
  std::expected<std::string, std::string> ask(std::string data, std::string token = "tok",
                                              std::optional<CompletionsTarget> target = std::nullopt) {
    CompletionsTarget t = target.value_or(CompletionsTarget{gateway.completions_url()});
    auto done = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
    auto f = done->get_future();
    // The lambda captures nothing because the lambda object is gone after this statement while the
    // coroutine goes on; its parameters are kept in the coroutine's frame. The runtime can go by
    // reference, as the fixture outlives the wait below.
    boost::asio::co_spawn(
        runtime.io(),
        [](kestro::util::Runtime& rt, std::string data, std::string token, CompletionsTarget t,
           std::shared_ptr<std::promise<std::expected<std::string, std::string>>> done)
            -> boost::asio::awaitable<void> {
          done->set_value(
              co_await kestro::bridge::send_to_gateway(rt, std::move(data), std::move(token), std::move(t)));
        }(runtime, std::move(data), std::move(token), std::move(t), done),
        boost::asio::detached);
    return f.get();
  }
};

// The body sent holds the record's keys in the record's order, whatever came in: top_p and user
// are dropped, temperature 1 becomes 1.0 and 2e-3 becomes 0.002. For max_tokens the ends of the
// 32-bit range, 2147483647 and -2147483648, pass, and 2147483648 is refused.
TEST_F(Completions, TheRequestIsReadAndWrittenAgainByTheRecord) {
  // The column in an error is the place where reading stopped. The text without stream fails at
  // its closing brace, column 58; a null for stream is noticed at its last letter, column 71; a
  // second model key is noticed at the end of the key, column 20, before its value is read.
  struct Case {
    const char* name;
    std::string data;
    std::string sent;  // exact body; empty: refused with `error`
    std::string error;
  } cases[] = {
      {"keys of the record only, in record order",
       R"({"user":"u","stream":false,"max_tokens":-5,"temperature":1,"top_p":0.2,"messages":[{"content":"你好 \"q\"\n","x":1,"role":"user"}],"model":"m"})",
       R"({"model":"m","messages":[{"role":"user","content":"你好 \"q\"\n"}],"temperature":1.0,"max_tokens":-5,"stream":false})",
       ""},
      {"shortest decimal temperature",
       R"({"model":"m","messages":[],"temperature":0.7,"max_tokens":2147483647,"stream":false})",
       R"({"model":"m","messages":[],"temperature":0.7,"max_tokens":2147483647,"stream":false})", ""},
      {"array form", R"(["m",[["system","s"]],2e-3,-2147483648,false])",
       R"({"model":"m","messages":[{"role":"system","content":"s"}],"temperature":0.002,"max_tokens":-2147483648,"stream":false})",
       ""},
      {"not JSON", "nope", "", "解析请求数据失败: expected ident at line 1 column 2"},
      {"no stream", R"({"model":"m","messages":[],"temperature":1,"max_tokens":1})", "",
       "解析请求数据失败: missing field `stream` at line 1 column 58"},
      {"stream null", R"({"model":"m","messages":[],"temperature":1,"max_tokens":1,"stream":null})", "",
       "解析请求数据失败: invalid type: null, expected a boolean at line 1 column 71"},
      {"max_tokens with a fraction", R"({"model":"m","messages":[],"temperature":1,"max_tokens":1.5,"stream":true})",
       "", "解析请求数据失败: invalid type: floating point `1.5`, expected i32 at line 1 column 59"},
      {"max_tokens past 32 bits",
       R"({"model":"m","messages":[],"temperature":1,"max_tokens":2147483648,"stream":true})", "",
       "解析请求数据失败: invalid value: integer `2147483648`, expected i32 at line 1 column 66"},
      {"a message without content",
       R"({"model":"m","messages":[{"role":"user"}],"temperature":1,"max_tokens":1,"stream":true})", "",
       "解析请求数据失败: missing field `content` at line 1 column 40"},
      {"array form too short", R"(["m",[],1,5])", "",
       "解析请求数据失败: invalid length 4, expected struct OpenAIRequest with 5 elements at line 1 column 12"},
      {"a key given twice", R"({"model":"m","model":"n","messages":[],"temperature":1,"max_tokens":1,"stream":true})",
       "", "解析请求数据失败: duplicate field `model` at line 1 column 20"},
  };
  gateway.answer_completions({.body = response_with("[]")});
  for (const auto& c : cases) {
    // The list grows over the cases, so each one compares with the count before it: unchanged for
    // a refused request, one more for a sent one.
    const auto before = gateway.completions_requests().size();
    auto answer = ask(c.data);
    auto requests = gateway.completions_requests();
    if (c.sent.empty()) {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error(), c.error) << c.name;
      EXPECT_EQ(requests.size(), before) << c.name;
      continue;
    }
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    ASSERT_EQ(requests.size(), before + 1) << c.name;
    EXPECT_EQ(requests.back().body, c.sent) << c.name;
  }
}

TEST_F(Completions, HeadersCarryTheCallersToken) {
  gateway.answer_completions({.body = response_with("[]")});
  ASSERT_TRUE(ask(whole_request, "t-1"));
  ASSERT_TRUE(ask(whole_request, ""));
  auto requests = gateway.completions_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer t-1");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // "Bearer " with nothing after it; the blank at the end of a header value
  // is not part of the value on the wire.
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer");
}

TEST_F(Completions, ATokenThatCouldAddHeadersIsRefusedBeforeSending) {
  // Besides CR and LF, the control characters 0x01 and 0x7f are refused as well.
  for (const std::string token : {"a\r\nX-Evil: 1", "a\nb", "a\x01", "a\x7f"}) {
    auto answer = ask(whole_request, token);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "发送请求到Gateway失败: Invalid value for header Authorization");
  }
  EXPECT_TRUE(gateway.completions_requests().empty());
}

// A reply that does not fit the record is not an error for the caller: the body is handed on
// unchanged and the reason goes to standard error, which is captured across the cases.
TEST_F(Completions, WholeReplies) {
  ::testing::internal::CaptureStderr();
  // A missing usage or an index of 0.5 makes the body unreadable, while unknown keys, a usage
  // given as an array and a negative created are accepted. An empty choices list gives a fixed
  // text, but empty content stays empty.
  struct Case {
    const char* name;
    std::string body;
    std::string answer;
    bool unreadable = false;  // answered unchanged, with a line on standard error
  } cases[] = {
      {"one choice",
       response_with(
           R"([{"index":0,"message":{"role":"assistant","content":"Hi \"x\"\\\n中文"},"finish_reason":"stop"}])"),
       result("Hi \"x\"\\\n中文")},
      {"another role still answers as the assistant",
       response_with(R"([{"index":0,"message":{"role":"tool","content":"t"},"finish_reason":null}])"), result("t")},
      {"only the first of two choices",
       response_with(
           R"([{"index":0,"message":{"role":"assistant","content":"one"}},{"index":1,"message":{"role":"assistant","content":"two"}}])"),
       result("one")},
      {"empty content stays empty", response_with(R"([{"index":0,"message":{"role":"assistant","content":""}}])"),
       result("")},
      {"no choices", response_with("[]"), result("收到空响应")},
      {"unknown keys skipped",
       R"({"x":1,"id":"c","object":"o","created":-1,"model":"m","choices":[],"usage":[1,2,3],"y":[]})",
       result("收到空响应")},
      {"without usage", response_with("[]", ""), response_with("[]", ""), true},
      {"fractional index", response_with(R"([{"index":0.5,"message":{"role":"a","content":"c"}}])"),
       response_with(R"([{"index":0.5,"message":{"role":"a","content":"c"}}])"), true},
      {"a streamed body for a whole request", chunk("Hel") + "data: [DONE]\n\n", chunk("Hel") + "data: [DONE]\n\n",
       true},
  };
  for (const auto& c : cases) {
    gateway.answer_completions({.body = c.body});
    // This token occurs in none of the replies, so a hit in the captured text could come only from
    // the request.
    auto answer = ask(whole_request, "t0ken-x9");
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    EXPECT_EQ(*answer, c.answer) << c.name;
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("解析Gateway响应失败: missing field `usage` at line 1 column "), std::string::npos) << err;
  EXPECT_NE(err.find(", 响应内容: " + response_with("[]", "") + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("解析Gateway响应失败: invalid type: floating point `0.5`, expected i32"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("t0ken-x9"), std::string::npos) << "the token reached standard error";
}

// The pieces are cut without regard to lines: a cut may fall inside the data: prefix, between CR
// and LF or inside a character. Bytes have to be joined into lines before they are decoded;
// \xE4\xBD followed by \xA0 must come out as one character.
TEST_F(Completions, StreamedRepliesArrivingInAwkwardPieces) {
  const std::string hel = chunk("Hel"), lo = chunk("lo");
  // A line adds text when it starts with data: and a blank and its JSON has a string at
  // choices[0].delta.content; other lines are skipped without failing the reply. The end marker
  // does not stop the reading: Hel, [DONE], lo still gives Hello. A lone CR is no line end, so the
  // text after it spoils the JSON of its line and the result is empty.
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string content;
  } cases[] = {
      {"whole lines", {hel, lo, "data: [DONE]\n\n"}, "Hello"},
      {"split inside the prefix and the JSON",
       {"da", "ta: {\"choices\":[{\"delta\":{\"con", "tent\":\"Hel\"}}]}\n",
        "\ndata: ", "{\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\ndata: [DO", "NE]\n\n"},
       "Hello"},
      {"CR LF line ends split between CR and LF",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\r",
        "\n\r\ndata: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\r\n\r\n", "data: [DONE]\r\n"},
       "Hello"},
      {"a multi-byte character split across pieces",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"\xE4\xBD", "\xA0\"}}]}\n"},
       "你"},
      {"no data lines", {": comment\n", "event: x\n\n"}, ""},
      {"only the end line", {"data: [DONE]\n"}, ""},
      {"end line with blanks", {hel, "data:   [DONE]  \n", lo}, "Hello"},
      {"a chunk after the end line still counts", {hel, "data: [DONE]\n\n", lo}, "Hello"},
      {"invalid JSON between valid chunks", {hel, "data: {oops\n\n", lo}, "Hello"},
      {"no blank after the colon", {hel, "data:{\"choices\":[{\"delta\":{\"content\":\"X\"}}]}\n", lo}, "Hello"},
      {"content null, absent, a message, a second choice",
       {hel, "data: {\"choices\":[{\"delta\":{\"content\":null}}]}\n", "data: {\"choices\":[{\"delta\":{}}]}\n",
        "data: {\"choices\":[{\"message\":{\"content\":\"M\"}}]}\n",
        "data: {\"choices\":[{\"delta\":{\"role\":\"x\"}},{\"delta\":{\"content\":\"2nd\"}}]}\n", "data: {\"x\":1}\n",
        "data: []\n", lo},
       "Hello"},
      {"last line without a line end", {hel, "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}"}, "Hello"},
      {"a lone CR stays inside its line", {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\rdata: x\n"}, ""},
      {"escapes and quotes in the pieces", {chunk("say \"hi\"\n"), chunk("\\")}, "say \"hi\"\n\\"},
      {"a whole JSON object instead of a stream",
       {response_with(R"([{"index":0,"message":{"role":"a","content":"c"}}])")},
       ""},
  };
  for (const auto& c : cases) {
    gateway.answer_completions({.content_type = "text/event-stream", .pieces = c.pieces});
    auto answer = ask(stream_request);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    // A stream with no content gives an empty string, not the fixed text that a whole reply
    // without choices gets.
    EXPECT_EQ(*answer, result(c.content)) << c.name;
  }
}

TEST_F(Completions, FailedExchanges) {
  FakeGateway target;
  // The start of the message tells how far the exchange got: sending failed, the gateway answered
  // with an error status, or the body could not be read. where gives the address, then the
  // time-out, then the size limit in bytes. With a limit of 1000, two pieces of 600 make 1200 and
  // fail. An error reply past the limit keeps its status, and a fixed text takes the place of its
  // body.
  struct Case {
    const char* name;
    GatewayAnswer answer;
    std::string request;
    std::optional<CompletionsTarget> where;
    std::string error;  // exact, or a prefix when it ends in ": "
  } cases[] = {
      {"401 with a body",
       {.status = 401, .body = "bad token", .content_type = "text/plain"},
       whole_request,
       {},
       "Gateway响应失败: 401 Unauthorized - bad token"},
      {"500 on a streamed request",
       {.status = 500, .body = "{\"e\":1}"},
       stream_request,
       {},
       "Gateway响应失败: 500 Internal Server Error - {\"e\":1}"},
      {"a code without a phrase",
       {.status = 599, .body = ""},
       whole_request,
       {},
       "Gateway响应失败: 599 <unknown status code> - "},
      {"nothing listens",
       {},
       whole_request,
       CompletionsTarget{"http://127.0.0.1:" + std::to_string(free_port()) + "/v1/chat/completions"},
       "发送请求到Gateway失败: "},
      {"no head within the time-out",
       {.hold = GatewayAnswer::Hold::before_head},
       whole_request,
       CompletionsTarget{gateway.completions_url(), std::chrono::milliseconds(100)},
       "发送请求到Gateway失败: "},
      // The head and the first piece come at once; the limit only has to
      // outlast their way to the client on a loaded machine.
      {"the body still running at the time-out",
       {.content_type = "text/event-stream",
        .pieces = {chunk("a"), chunk("b")},
        .hold = GatewayAnswer::Hold::after_first_piece},
       stream_request,
       CompletionsTarget{gateway.completions_url(), std::chrono::seconds(3)},
       "读取Gateway响应失败: "},
      // The whole reply is held before anything goes to the page: a body past
      // the limit is one that could not be read, and its transfer stops there.
      {"a streamed reply longer than the limit",
       {.content_type = "text/event-stream", .pieces = {std::string(600, 'x'), std::string(600, 'x')}},
       stream_request,
       CompletionsTarget{gateway.completions_url(), std::chrono::seconds(30), 1000},
       "读取Gateway响应失败: 内容大小超过上限 (1000 字节)"},
      {"an error reply longer than the limit",
       {.status = 500, .body = std::string(1200, 'x')},
       whole_request,
       CompletionsTarget{gateway.completions_url(), std::chrono::seconds(30), 1000},
       "Gateway响应失败: 500 Internal Server Error - 无法读取错误响应"},
      {"a reply that breaks off", {.pieces = {"{\"id\":"}, .cut = true}, whole_request, {}, "读取Gateway响应失败: "},
      {"a redirect to another scheme",
       {.status = 307, .location = "ftp://127.0.0.1/x"},
       whole_request,
       {},
       "发送请求到Gateway失败: "},
  };
  for (const auto& c : cases) {
    gateway.answer_completions(c.answer);
    auto answer = ask(c.request, "tok", c.where);
    ASSERT_FALSE(answer) << c.name << ": " << *answer;
    // Errors whose tail is left open are compared by prefix. The 599 case ends in a dash and a
    // blank, not in a colon and a blank, so it is still compared exactly.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(answer.error().starts_with(c.error)) << c.name << ": " << answer.error();
    } else {
      EXPECT_EQ(answer.error(), c.error) << c.name;
    }
  }
}

// Redirects are followed, but the token stays with the gateway's own origin.
TEST_F(Completions, TheTokenIsNotCarriedToAnotherOrigin) {
  FakeGateway other;
  other.answer_completions(
      {.body = response_with(R"([{"index":0,"message":{"role":"assistant","content":"moved"}}])")});
  struct Case {
    const char* name;
    std::string location;
  } cases[] = {
      {"another port", other.completions_url()},
      {"another host name", "http://localhost:" + std::to_string(other.port()) + "/v1/chat/completions"},
  };
  for (const auto& c : cases) {
    // Status 307 has the client repeat the same method and body at the new address, so the body
    // must arrive there unchanged while the token must not.
    gateway.answer_completions({.status = 307, .location = c.location});
    const auto before = other.completions_requests().size();
    auto answer = ask(whole_request, "secret-token");
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    EXPECT_EQ(*answer, result("moved")) << c.name;
    auto requests = other.completions_requests();
    ASSERT_EQ(requests.size(), before + 1) << c.name;
    // The header must be absent, not merely empty.
    EXPECT_FALSE(requests.back().header("Authorization").has_value()) << c.name;
    EXPECT_EQ(requests.back().body, gateway.completions_requests().back().body) << c.name;
  }
}

TEST(CompletionsCommand, AnswersTheResultAsAString) {
  FakeGateway gateway;
  gateway.answer_completions(
      {.content_type = "text/event-stream", .pieces = {chunk("o"), chunk("k"), "data: [DONE]\n\n"}});
  kestro::bridge::BridgeEndpoints endpoints;
  endpoints.completions_url = gateway.completions_url();
  BridgeApp app(endpoints);
  auto page = app.page("home_panel");
  auto answer = page.invoke("send_to_gateway", {{"data", stream_request}, {"token", "t"}});
  ASSERT_TRUE(answer.ok) << answer.json;
  // The page gets a JSON string whose text is itself JSON, not an object, so it has to parse the
  // value once more.
  EXPECT_EQ(answer.value(), Json(result("ok")));

  // A missing token is refused while the arguments are read, so nothing is sent and the gateway's
  // count stays at 1. An empty token, by contrast, is accepted and sent.
  auto refused = page.invoke("send_to_gateway", {{"data", stream_request}});
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.error().starts_with("invalid args `token` for command `send_to_gateway`")) << refused.error();
  EXPECT_EQ(gateway.completions_requests().size(), 1u);
}

// Feeds whole bodies to the stream reader without a server. The field name is matched with its
// case, so DATA: is skipped, while a second blank after the colon does no harm. An empty body
// gives empty content, not an error.
TEST(GatewayStream, LinesOfOneBody) {
  struct Case {
    const char* name;
    std::string body;
    std::string content;
  } cases[] = {
      {"empty", "", ""},
      {"CR LF everywhere", "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\ndata: [DONE]\r\n", "a"},
      {"upper-case field name", "DATA: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n", ""},
      {"two blanks after the colon", "data:  {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(kestro::bridge::collect_gateway_stream(c.body), result(c.content)) << c.name;
}

}  // namespace
