/*
 * Runs the office server's /api/chat against a fake agent service and checks both ends of the
 * exchange: what the agent receives and what the page gets back. The agent is made first, because
 * its port goes into the settings the office server is started with. Tests that only need the
 * finished reply post through the office app. Those about timing open the reply as a stream and
 * hold the agent's producer at a gate, so that they decide when its answer may go on.
 */
#include <gtest/gtest.h>

#include "office/office_prompt.hpp"
#include "office_test_support.hpp"
#include "util/time_format.hpp"

namespace kestro::office {
namespace {

using namespace testing;
using net::testing::Gate;
using net::testing::Signal;
using util::Json;

using Produced = asio::awaitable<std::expected<void, std::string>>;


// Only the agent's port is changed; the other settings, such as the time limit and the limit on
// error bodies, keep their defaults unless a test sets them afterwards.
OfficeServerSettings towards(const FakeAgent& agent) {
  OfficeServerSettings settings;
  settings.chat.agent_port = agent.port();
  return settings;
}

// The body the agent service should receive, written out by hand: keys in
// byte order at every level, compact.
std::string console_body(const std::string& message, const std::string& session, const std::string& user,
                         const std::string& channel) {
  // Instruction, blank line and message are joined before the dump, so they become one JSON string
  // in which line feeds and quotes are escaped. Dumping the parts apart would give two quoted
  // strings.
  std::string text = Json(std::string(OFFICE_SYSTEM_PROMPT) + "\n\n" + message).dump();
  return R"({"biz_params":{"source_from":"office"},"channel":)" + Json(channel).dump() +
         R"(,"input":[{"content":[{"text":)" + text + R"(,"type":"text"}],"role":"user","type":"message"}],"session_id":)" +
         Json(session).dump() + R"(,"stream":true,"user_id":)" + Json(user).dump() + "}";
}

// Fills in status and content type around a producer. No length is announced, so the end of the
// body shows only when the producer finishes.
net::Response stream_of(net::BodyStream stream, std::string content_type = "text/event-stream",
                        net::http::status status = net::http::status::ok) {
  net::Response reply;
  reply.status = status;
  reply.headers.set(net::http::field::content_type, content_type);
  reply.stream = std::move(stream);
  return reply;
}

// For tests that read the reply piece by piece, where office.post() would hand over only the
// finished one. It has to set Origin and the JSON content type itself: without them the server
// answers 403 or 415 and the agent is never asked.
net::HttpRequest chat_request(const OfficeApp& office, std::string body = R"({"message":"hi"})") {
  net::HttpRequest r;
  r.method = "POST";
  r.url = office.url("/api/chat");
  r.connect_timeout = std::chrono::seconds(5);
  r.headers.add("Origin", own_origin);
  r.headers.add("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

TEST(OfficeChatProxy, TheInstructionIsTheFixedText) {
  // The size counts UTF-8 bytes, not characters; a Chinese character here takes three. Together
  // with both ends and the JSON sample in the middle it catches an accidental edit of the text,
  // and a wanted edit has to change the number too.
  EXPECT_EQ(OFFICE_SYSTEM_PROMPT.size(), 908u);
  EXPECT_TRUE(OFFICE_SYSTEM_PROMPT.starts_with("[系统指令] 当 AI 执行操作时"));
  EXPECT_TRUE(OFFICE_SYSTEM_PROMPT.ends_with("对话结束时候一定要发送idle状态。[/系统指令]"));
  EXPECT_NE(OFFICE_SYSTEM_PROMPT.find(R"({"state": "状态名", "detail": "描述文本"})"), std::string_view::npos);
}

TEST(OfficeChatProxy, ForwardsTheMessageBehindTheInstruction) {
  FakeAgent agent;
  OfficeApp office;
  ASSERT_TRUE(office.start_server(towards(agent)));
  // The session a request gets when it names none: "office:" and the local date. The other
  // defaults the cases expect are the user "office_emperor" and the channel "office".
  const std::string today = "office:" + util::local_date_compact();
  struct Case {
    const char* name;
    std::string body;
    std::string forwarded;
  };
  // The array form goes by position: message, session, user, channel. So ["hi","s","u","c"] gives
  // session "s" and user "u", and a shorter array such as ["hi"] leaves the rest at their
  // defaults. A "stream":false from the page changes nothing, since the forwarded body has
  // "stream":true in each case.
  const Case cases[] = {
      {"only the message", R"({"message":"你好"})", console_body("你好", today, "office_emperor", "office")},
      {"another channel is passed on, the source stays", R"({"message":"hi","channel":"dingtalk"})",
       console_body("hi", today, "office_emperor", "dingtalk")},
      {"every field given", R"({"user_id":"u1","session_id":"s1","channel":"c1","message":"m"})",
       console_body("m", "s1", "u1", "c1")},
      {"an empty message", R"({"message":""})", console_body("", today, "office_emperor", "office")},
      {"a message that needs escapes", R"({"message":"say \"x\"\\\n"})",
       console_body("say \"x\"\\\n", today, "office_emperor", "office")},
      {"unknown keys ignored", R"({"message":"hi","mood":{"a":1},"stream":false})",
       console_body("hi", today, "office_emperor", "office")},
      {"the array form", R"(["hi"])", console_body("hi", today, "office_emperor", "office")},
      {"the array form with every field", R"(["hi","s","u","c"])", console_body("hi", "s", "u", "c")},
      {"whatever follows the first value", R"({"message":"hi"} and more {)",
       console_body("hi", today, "office_emperor", "office")},
  };
  // The agent's list of received requests grows over all the cases, so its size must go up by
  // exactly one per post: 1 after the first case, 9 after the last. A request sent twice or not at
  // all shows at the case that caused it.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    auto reply = office.post("/api/chat", c.body);
    EXPECT_EQ(reply.status, 200) << c.name << ": " << reply.body;
    EXPECT_EQ(reply.body, "data: {\"text\":\"ok\"}\n\ndata: [DONE]\n\n") << c.name;
    // A forwarded answer carries Vary and the allowed origin; the refusals and the 502 replies
    // tested further down carry neither.
    EXPECT_EQ(header_lines(reply, {"Content-Type", "Cache-Control", "Vary", "Access-Control-Allow-Origin"}),
              (std::vector<std::string>{"Content-Type: text/event-stream", "Cache-Control: no-cache", "Vary: Origin",
                                        std::string("Access-Control-Allow-Origin: ") + own_origin}))
        << c.name;
    auto received = agent.received();
    ASSERT_EQ(received.size(), ++seen) << c.name;
    const auto& forwarded = received.back();
    EXPECT_EQ(forwarded.body, c.forwarded) << c.name;
    EXPECT_EQ(forwarded.header("Content-Type"), "application/json") << c.name;
    EXPECT_FALSE(forwarded.header("Origin")) << c.name << ": no header of the page is passed on";
  }
  // Line feeds travel as escapes, other characters as UTF-8.
  EXPECT_NE(agent.received().front().body.find("[/系统指令]\\n\\n你好\""), std::string::npos);
}

TEST(OfficeChatProxy, RefusalsSendNothingToTheAgent) {
  FakeAgent agent;
  OfficeApp office;
  ASSERT_TRUE(office.start_server(towards(agent)));
  const std::string valid = R"({"message":"hi"})";
  // Well-formed JSON, so that its size is the only ground for refusing it: the wrapping adds 14
  // bytes to 2 MiB of text.
  const std::string big = R"({"message":")" + std::string(2 * 1024 * 1024, 'x') + "\"}";
  struct Case {
    const char* name;
    std::optional<std::string> origin;
    std::string body;
    std::string content_type;
    int status;
    std::string text;
  };
  // Text that is not JSON gives 400, JSON of the wrong shape 422. An array that is too long counts
  // among the first: in ["a","b","c","d","e"] the fifth element starts at column 18, where the
  // parser expected the end. Other columns point at the last character read: 24 is the closing
  // quote of the second "message" key, 33 the end of null. The last case fixes the order of the
  // checks, the body before the origin.
  const Case cases[] = {
      {"plain text type with a valid body", own_origin, valid, "text/plain; charset=utf-8", 415,
       "Expected request with `Content-Type: application/json`"},
      {"no content type", own_origin, valid, "", 415, "Expected request with `Content-Type: application/json`"},
      {"not JSON", own_origin, "hello", "application/json", 400, syntax_prefix + "expected value at line 1 column 1"},
      {"empty body", own_origin, "", "application/json", 400, syntax_prefix + "EOF while parsing a value at line 1 column 0"},
      {"five elements", own_origin, R"(["a","b","c","d","e"])", "application/json", 400,
       syntax_prefix + "trailing characters at line 1 column 18"},
      {"message missing", own_origin, "{}", "application/json", 422,
       data_prefix + "missing field `message` at line 1 column 2"},
      {"message given twice", own_origin, R"({"message":"a","message":"b"})", "application/json", 422,
       data_prefix + "duplicate field `message` at line 1 column 24"},
      {"message a number", own_origin, R"({"message":1})", "application/json", 422,
       data_prefix + "message: invalid type: integer `1`, expected a string at line 1 column 12"},
      {"session_id null", own_origin, R"({"message":"hi","session_id":null})", "application/json", 422,
       data_prefix + "session_id: invalid type: null, expected a string at line 1 column 33"},
      {"empty array", own_origin, "[]", "application/json", 422,
       data_prefix + "invalid length 0, expected struct ChatRequest with 4 elements at line 1 column 2"},
      {"over the body limit", own_origin, big, "application/json", 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"no origin", std::nullopt, valid, "application/json", 403, "缺少 Origin 头"},
      {"foreign origin", std::string("http://localhost:1420/"), valid, "application/json", 403,
       "不允许的跨域来源: http://localhost:1420/"},
      {"a bad body wins over a missing origin", std::nullopt, "hello", "application/json", 400,
       syntax_prefix + "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    // Sent as raw text because the cases need requests with a missing or foreign Origin and with a
    // wrong or missing content type.
    auto reply = raw_request(office.port(), raw_request_text("POST", "/api/chat", c.origin, c.body, c.content_type));
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.text) << c.name;
    EXPECT_EQ(header_lines_except_transport(reply), std::vector<std::string>{"Content-Type: text/plain; charset=utf-8"})
        << c.name;
  }
  // Checked once after the loop: the list would still hold a request that any of the cases had let
  // through.
  EXPECT_TRUE(agent.received().empty());
}

// The first piece of the agent's answer reaches the page while the agent is
// still writing the rest.
TEST(OfficeChatProxy, StreamsEachPieceAsItArrives) {
  FakeAgent agent;
  Gate gate;
  // The second event cannot exist before the gate opens, and the test opens it only after reading
  // the first. A proxy that gathered the whole answer before replying would never get that far.
  agent.answer_with([gate](net::Request) -> asio::awaitable<net::Response> {
    co_return stream_of([gate](net::StreamWriter& writer) -> Produced {
      co_await writer.write("data: {\"delta\":\"第一\"}\n\n");
      co_await gate.pass();
      co_await writer.write("data: {\"delta\":\"second\"}\n\n");
      co_await writer.write("data: [DONE]\n\n");
      co_return std::expected<void, std::string>{};
    });
  });
  OfficeApp office;
  ASSERT_TRUE(office.start_server(towards(agent)));
  // Works on the office app's runtime. Declared after the app, the client and its stream are
  // destroyed before it.
  net::HttpClient client(office.app().runtime());
  auto stream = run(office.app().runtime(), client.open(chat_request(office)));
  ASSERT_TRUE(stream) << stream.error().text;
  EXPECT_EQ(stream->status(), 200);
  EXPECT_EQ(stream->headers().get("Content-Type"), "text/event-stream");
  EXPECT_EQ(stream->headers().get("Access-Control-Allow-Origin"), own_origin);

  std::string received;
  const std::string first = "data: {\"delta\":\"第一\"}\n\n";
  // Pieces need not match the agent's writes, so reading goes on by byte count until the first
  // event is whole. The comparison after the loop then also shows that nothing beyond it has come.
  while (received.size() < first.size()) {
    auto piece = run(office.app().runtime(), stream->next());
    ASSERT_TRUE(piece && *piece) << "the stream ended before its first piece";
    received += **piece;
  }
  EXPECT_EQ(received, first);
  gate.open();
  // Yields only what has not been read yet, hence the comparison with both parts put together.
  auto rest = run(office.app().runtime(), stream->read_all());
  ASSERT_TRUE(rest) << rest.error().text;
  EXPECT_EQ(received + *rest, first + "data: {\"delta\":\"second\"}\n\ndata: [DONE]\n\n");
}

TEST(OfficeChatProxy, AnyAgentSuccessStatusBecomesAnEventStream) {
  FakeAgent agent;
  OfficeApp office;
  ASSERT_TRUE(office.start_server(towards(agent)));
  struct Case {
    const char* name;
    net::http::status status;
    std::string content_type;
    std::string body;
  };
  // Neither the agent's status nor its content type reaches the page: each case becomes 200 with
  // text/event-stream. The body passes byte for byte; the lone FF, which is not valid UTF-8, would
  // come out as U+FFFD if the proxy decoded it as text.
  const Case cases[] = {
      {"201 with a stream", net::http::status::created, "text/event-stream", "data: {\"a\":1}\n\n"},
      {"200 declared as JSON", net::http::status::ok, "application/json", "{\"not\":\"events\"}\xFF"},
      {"299", static_cast<net::http::status>(299), "text/plain", "raw bytes \x01\x02"},
  };
  for (const auto& c : cases) {
    // The producer runs after the handler has returned its reply, so it takes its own copy of the
    // body instead of referring to the handler's.
    agent.answer_with([c](net::Request) -> asio::awaitable<net::Response> {
      co_return stream_of([body = c.body](net::StreamWriter& writer) -> Produced {
        co_await writer.write(body);
        co_return std::expected<void, std::string>{};
      }, c.content_type, c.status);
    });
    auto reply = office.post("/api/chat", R"({"message":"hi"})");
    EXPECT_EQ(reply.status, 200) << c.name;
    EXPECT_EQ(reply.headers.get("Content-Type"), "text/event-stream") << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
  }
}

TEST(OfficeChatProxy, AgentFailuresBecome502WithoutCorsHeaders) {
  FakeAgent agent;
  OfficeApp office;
  ASSERT_TRUE(office.start_server(towards(agent)));
  struct Case {
    const char* name;
    int status;
    std::string content_type;
    std::string body;
    std::string text;
  };
  // The text is the status with its phrase, a colon and the agent's body decoded by its charset:
  // E9 in iso-8859-1 arrives as C3 A9. For the last case the agent sends 1,048,576 bytes, and just
  // the first error_body_limit of them may come back. The expected length is read from the default
  // settings, which towards() leaves alone, so it follows a change of the limit.
  const Case cases[] = {
      {"500 with a short text", 500, "text/plain", "boom", "Zoduz 返回错误 500 Internal Server Error: boom"},
      {"404 without a body", 404, "text/plain", "", "Zoduz 返回错误 404 Not Found: "},
      {"a code without a phrase", 599, "text/plain", "x", "Zoduz 返回错误 599 <unknown status code>: x"},
      {"a redirect is not followed", 302, "text/plain", "moved", "Zoduz 返回错误 302 Found: moved"},
      {"a body in its declared charset", 503, "text/plain; charset=iso-8859-1", "caf\xE9",
       "Zoduz 返回错误 503 Service Unavailable: caf\xC3\xA9"},
      {"undecodable bytes replaced", 500, "application/json", "a\xFF" "b", "Zoduz 返回错误 500 Internal Server Error: a\xEF\xBF\xBD" "b"},
      // Whoever answers on the agent's port does not fill our memory.
      {"a body past the limit is cut", 500, "text/plain", std::string(1 << 20, 'x'),
       "Zoduz 返回错误 500 Internal Server Error: " + std::string(ChatProxySettings{}.error_body_limit, 'x')},
  };
  for (const auto& c : cases) {
    agent.answer_with([c](net::Request) -> asio::awaitable<net::Response> {
      net::Response reply;
      reply.status = static_cast<net::http::status>(c.status);
      reply.headers.set(net::http::field::content_type, c.content_type);
      // Gives a client that follows redirects somewhere to go; only then does the quoted 302 prove
      // that this one stays.
      if (c.status == 302) reply.headers.set(net::http::field::location, "/elsewhere");
      reply.body = c.body;
      co_return reply;
    });
    auto reply = office.post("/api/chat", R"({"message":"hi"})");
    EXPECT_EQ(reply.status, 502) << c.name;
    EXPECT_EQ(reply.body, c.text) << c.name;
    // Three headers are asked for and one line comes back, which shows that Vary and the allowed
    // origin are absent.
    EXPECT_EQ(header_lines(reply, {"Content-Type", "Vary", "Access-Control-Allow-Origin"}),
              std::vector<std::string>{"Content-Type: text/plain; charset=utf-8"})
        << c.name;
  }
}

TEST(OfficeChatProxy, AgentNotRunningIs502) {
  OfficeApp office;
  OfficeServerSettings settings;
  // No agent is started, so the connection itself fails and there is no status to quote. That is
  // why the message has another opening than the one for error replies.
  settings.chat.agent_port = unused_port();
  ASSERT_TRUE(office.start_server(settings));
  auto reply = office.post("/api/chat", R"({"message":"hi"})");
  EXPECT_EQ(reply.status, 502);
  // What follows the prefix is the HTTP client's own wording, so the test asks only that there is
  // some.
  EXPECT_TRUE(reply.body.starts_with("Zoduz 请求失败: ")) << reply.body;
  EXPECT_GT(reply.body.size(), std::string("Zoduz 请求失败: ").size()) << "the client's description follows";
  EXPECT_EQ(header_lines(reply, {"Content-Type", "Vary", "Access-Control-Allow-Origin"}),
            std::vector<std::string>{"Content-Type: text/plain; charset=utf-8"});
}

// An answer still streaming when the time limit runs out is cut off: the page
// gets what had arrived, then a reply that breaks off instead of ending.
TEST(OfficeChatProxy, TheTimeLimitCutsOffAStreamThatRunsOn) {
  FakeAgent agent;
  Gate gate;
  agent.answer_with([gate](net::Request) -> asio::awaitable<net::Response> {
    co_return stream_of([gate](net::StreamWriter& writer) -> Produced {
      co_await writer.write("data: started\n\n");
      co_await gate.pass();
      co_return std::expected<void, std::string>{};
    });
  });
  OfficeApp office;
  OfficeServerSettings settings = towards(agent);
  // The agent's head and first piece come at once and the rest waits at the
  // gate: the limit only has to outlast their way here on a loaded machine.
  settings.chat.timeout = std::chrono::seconds(3);
  ASSERT_TRUE(office.start_server(settings));
  net::HttpClient client(office.app().runtime());
  auto stream = run(office.app().runtime(), client.open(chat_request(office)));
  // The reply has begun by the time the limit strikes, so its status can no longer turn into a
  // 502. Breaking off the body is the only way left to tell the page, and it shows as an error
  // from read_all().
  ASSERT_TRUE(stream) << stream.error().text;
  auto body = run(office.app().runtime(), stream->read_all());
  // The message is evaluated only when the check fails, which is when body holds a value, so
  // reading it there is allowed.
  EXPECT_FALSE(body) << "the reply ended as if complete: " << *body;
  // Opened only after the check, so the agent cannot have ended its answer by itself; now its
  // waiting producer can finish.
  gate.open();
}

// A page that leaves takes the agent's exchange with it.
TEST(OfficeChatProxy, APageThatLeavesEndsTheAgentExchange) {
  FakeAgent agent;
  Gate gate;
  Signal upstream_gone;
  agent.answer_with([gate, upstream_gone](net::Request) -> asio::awaitable<net::Response> {
    co_return stream_of([gate, upstream_gone](net::StreamWriter& writer) mutable -> Produced {
      // Registered before the first write, so the callback is in place before the page can have
      // received anything and left. The lambdas are mutable because set() is called on their
      // captured copy of the signal.
      writer.on_client_gone([upstream_gone]() mutable { upstream_gone.set(); });
      co_await writer.write("data: one\n\n");
      co_await gate.pass();
      co_return std::expected<void, std::string>{};
    });
  });
  OfficeApp office;
  ASSERT_TRUE(office.start_server(towards(agent)));
  {
    net::HttpClient client(office.app().runtime());
    auto stream = run(office.app().runtime(), client.open(chat_request(office)));
    ASSERT_TRUE(stream) << stream.error().text;
    // A piece that has arrived proves that the exchange runs all the way to the agent. Cancelling
    // earlier might end the page's request before the agent was ever asked.
    auto piece = run(office.app().runtime(), stream->next());
    ASSERT_TRUE(piece && *piece);
    stream->cancel();
  }
  // The gate is still closed here, so the producer has not finished; the signal can only come from
  // its client leaving.
  EXPECT_TRUE(upstream_gone.wait());
  gate.open();
}

}  // namespace
}  // namespace kestro::office
