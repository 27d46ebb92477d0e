/*
 * Posts bodies to a live callback server and checks the three things each one causes: the HTTP
 * answer, the events in the pages, and the log lines. The fixture starts the server through the
 * same command a page uses, and its helper posts a body and waits until the events have arrived.
 * Deliveries pile up per page for the length of a test, so a table of cases has to count from
 * where the previous case ended. A log capture is opened before the post it is meant to observe.
 * The last test calls the echo function directly, without a server.
 */
#include "bridge/callback_handler.hpp"

#include <regex>

#include "bridge/callback_records.hpp"
#include "bridge_test_support.hpp"
#include "fakes/fake_gateway.hpp"

using namespace bridge_test;
using kestro::fakes::FakeGateway;

namespace {

// What one forwarded reply must become, apart from its id and time.
struct Forwarded {
  std::string type, content;
  // Kept as JSON so that a missing value (null) and an empty string stay different: an empty media
  // link must arrive as "".
  Json mediaUrl, mediaType;
  std::string from;
  Json replyTo;
};

Forwarded text_reply(std::string content, std::string from = "u1") {
  return {"text", std::move(content), nullptr, nullptr, std::move(from), nullptr};
}

// The record's JSON text with the id and time it carries: every key in
// declared order, absent values as null.
std::string expected_payload(const Forwarded& f, const std::string& actual) {
  // Id and time are copied from the record under test, so comparing the texts proves nothing about
  // them; the caller checks the id by itself. at() throws when a key is missing, which fails the
  // test.
  const Json got = Json::parse(actual);
  // Keys stay in the order they are added, so the comparison of texts also checks the order of the
  // keys.
  kestro::util::OrderedJson m = kestro::util::OrderedJson::object();
  m["id"] = got.at("id");
  m["type"] = f.type;
  m["content"] = f.content;
  m["is_from_user"] = false;
  m["timestamp"] = got.at("timestamp");
  m["mediaUrl"] = f.mediaUrl;
  m["mediaType"] = f.mediaType;
  m["from"] = f.from;
  m["fromName"] = nullptr;
  m["replyTo"] = f.replyTo;
  m["isGroup"] = nullptr;
  m["groupId"] = nullptr;
  return kestro::util::to_json_text(m);
}

class Callback : public ::testing::Test {
 protected:
  // Declared before `app`, so it is still there when the application's destructor stops the server
  // through it.
  ServingProbe probe;
  // Built in SetUp and not as a plain member, because the endpoints must carry the probe's hooks
  // before the application copies them.
  std::unique_ptr<BridgeApp> app;
  FakeGateway gateway;

  void SetUp() override {
    kestro::bridge::BridgeEndpoints endpoints;
    endpoints.callback.port = 0;
    probe.attach(endpoints.callback);
    app = std::make_unique<BridgeApp>(endpoints);
    app->stop_on_exit(probe);
    // These handles end with SetUp, but the listeners and deliveries stay with the page: a later
    // app->page() with the same label sees them.
    auto main = app->page("main"), home = app->page("home_panel");
    for (auto* page : {&main, &home}) {
      page->listen("zoduz_message");
      page->listen("dezavavi_message");
    }
    // Listening without a target, home gets the success event; main asks for its own label below
    // and must not get it. That is why a forwarded reply counts three on home and two on main.
    home.listen("chat_callback_success");
    // A listener of the background window that asks for its own label only.
    main.listen("chat_callback_success", kestro::shell::EventTarget::labelled("main"));
    ASSERT_TRUE(app->page("main").invoke("start_callback_server_with_retry").ok);
    // Returns once the server is serving, so a test body can post straight away.
    probe.wait_port();
  }

  kestro::fakes::CallbackReply post(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto reply = gateway.post_callback(probe.callback_url(), std::move(body), std::move(headers));
    // An ASSERT cannot be used in a function that returns a value. A failed post is recorded here
    // and an empty reply returned, so the caller's own checks fail too instead of reading a
    // missing result.
    EXPECT_TRUE(reply) << reply.error();
    // The events travel through the main loop; without this wait a test could count them too
    // early.
    app->flush_events();
    return reply.value_or(kestro::fakes::CallbackReply{});
  }
};

// A body is taken whole or not at all: one reply without "to" means that the good one before it is
// not forwarded either. An empty reply is different, being skipped alone while its neighbours go
// on. Error columns count bytes from 1: the missing "to" is reported at 92, the closing brace of
// the second reply, and the key given twice at 28, where its second name ends.
TEST_F(Callback, BodiesAndWhatThePagesReceive) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string reply;  // exact
    std::vector<Forwarded> forwarded;
    // Skipped replies are included: the case with an empty reply between two others counts 3 but
    // forwards 2, so home gets 6 events and main 4.
    std::size_t counted = 0;  // the number the log line names
  } cases[] = {
      {"one complete reply",
       R"({"accountId":"default","messages":[{"type":"text","to":"we_chat","replyTo":"m-1","text":"你好",)"
       R"("mediaUrl":"http://img","mediaType":"image/png"}]})",
       200,
       "OK",
       {{"text", "你好", "http://img", "image/png", "we_chat", "m-1"}},
       1},
      {"only type, to and text",
       R"({"accountId":"a","messages":[{"type":"text","to":"u1","text":"hi"}]})",
       200,
       "OK",
       {text_reply("hi")},
       1},
      {"explicit nulls",
       R"({"accountId":"a","messages":[{"type":"t","to":"u","replyTo":null,"text":"x","mediaUrl":null}]})",
       200,
       "OK",
       {{"t", "x", nullptr, nullptr, "u", nullptr}},
       1},
      {"no replies", R"({"accountId":"a","messages":[]})", 200, "OK", {}, 0},
      {"empty text and no media skipped",
       R"({"accountId":"a","messages":[{"type":"text","to":"u","text":""}]})",
       200,
       "OK",
       {},
       1},
      {"no text at all skipped", R"({"accountId":"a","messages":[{"type":"text","to":"u"}]})", 200, "OK", {}, 1},
      {"empty media link still counts",
       R"({"accountId":"a","messages":[{"type":"image","to":"u","mediaUrl":""}]})",
       200,
       "OK",
       {{"image", "", "", nullptr, "u", nullptr}},
       1},
      {"unknown keys at both levels",
       R"({"x":{"y":[1]},"accountId":"a","messages":[{"z":null,"type":"text","to":"u1","text":"k","w":[]}],"v":1})",
       200,
       "OK",
       {text_reply("k")},
       1},
      {"array forms",
       R"(["a",[["text","u1",null,"arr",null,null],{"type":"text","to":"u2","text":"obj"}]])",
       200,
       "OK",
       {text_reply("arr"), text_reply("obj", "u2")},
       2},
      {"skipped reply between forwarded ones",
       R"({"accountId":"a","messages":[{"type":"text","to":"u1","text":"1"},{"type":"text","to":"u","text":""},)"
       R"({"type":"text","to":"u2","text":"2"}]})",
       200,
       "OK",
       {text_reply("1"), text_reply("2", "u2")},
       3},
      {"missing to: nothing of the body is forwarded",
       R"({"accountId":"a","messages":[{"type":"text","to":"u1","text":"1"},{"type":"text","text":"2"}]})",
       422,
       "无效的 JSON 格式: missing field `to` at line 1 column 92. 请求体: "
       R"({"accountId":"a","messages":[{"type":"text","to":"u1","text":"1"},{"type":"text","text":"2"}]})",
       {}},
      {"missing accountId",
       R"({"messages":[]})",
       422,
       "无效的 JSON 格式: missing field `accountId` at line 1 column 15. 请求体: {\"messages\":[]}",
       {}},
      {"key given twice",
       R"({"accountId":"a","accountId":"b","messages":[]})",
       422,
       "无效的 JSON 格式: duplicate field `accountId` at line 1 column 28. 请求体: "
       R"({"accountId":"a","accountId":"b","messages":[]})",
       {}},
      {"messages not a list",
       R"({"accountId":"a","messages":"x"})",
       422,
       "无效的 JSON 格式: invalid type: string \"x\", expected a sequence at line 1 column 31. 请求体: "
       R"({"accountId":"a","messages":"x"})",
       {}},
      {"a reply that is null",
       R"({"accountId":"a","messages":[null]})",
       422,
       "无效的 JSON 格式: invalid type: null, expected struct KestroOutgoingMessage at line 1 column 33. 请求体: "
       R"({"accountId":"a","messages":[null]})",
       {}},
      {"text of the wrong type",
       R"({"accountId":"a","messages":[{"type":"t","to":"u","text":5}]})",
       422,
       "无效的 JSON 格式: invalid type: integer `5`, expected a string at line 1 column 58. 请求体: "
       R"({"accountId":"a","messages":[{"type":"t","to":"u","text":5}]})",
       {}},
      {"array form too short",
       R"(["a",[["text","u1",null,"arr",null]]])",
       422,
       "无效的 JSON 格式: invalid length 5, expected struct KestroOutgoingMessage with 6 elements at line 1 column 35. "
       "请求体: "
       R"(["a",[["text","u1",null,"arr",null]]])",
       {}},
      {"not JSON", "hello", 422, "无效的 JSON 格式: expected value at line 1 column 1. 请求体: hello", {}},
      {"empty body", "", 422, "无效的 JSON 格式: EOF while parsing a value at line 1 column 0. 请求体: ", {}},
      {"not UTF-8",
       "{\"accountId\":\"\xFF\"}",
       422,
       "无效的 JSON 格式: invalid unicode code point at line 1 column 15. 请求体: {\"accountId\":\"\xEF\xBF\xBD\"}",
       {}},
  };
  for (const auto& c : cases) {
    auto main = app->page("main"), home = app->page("home_panel");
    // The pages still hold the deliveries of earlier cases; these counts mark where this case's
    // own begin.
    const auto main_before = received(main).size(), home_before = received(home).size();
    LogCapture log;
    auto reply = post(c.body);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.reply) << c.name;

    auto main_events = received(main), home_events = received(home);
    main_events.erase(main_events.begin(), main_events.begin() + static_cast<std::ptrdiff_t>(main_before));
    home_events.erase(home_events.begin(), home_events.begin() + static_cast<std::ptrdiff_t>(home_before));
    // Fatal on purpose, as are the checks on main's count: the loop below indexes by these sizes.
    ASSERT_EQ(home_events.size(), 3 * c.forwarded.size()) << c.name;
    ASSERT_EQ(main_events.size(), 2 * c.forwarded.size()) << c.name;
    std::vector<std::string> ids;
    // Reply i occupies three entries from 3 * i on home and two from 2 * i on main, so the second
    // reply is at 3, 4, 5 and at 2, 3. This also fixes the order: all events of one reply come
    // before the next reply's.
    for (std::size_t i = 0; i < c.forwarded.size(); ++i) {
      const auto& z = home_events[3 * i];
      EXPECT_EQ(z.first, "zoduz_message") << c.name;
      EXPECT_EQ(z.second, expected_payload(c.forwarded[i], z.second)) << c.name;
      EXPECT_EQ(home_events[3 * i + 1], std::make_pair(std::string("dezavavi_message"), z.second)) << c.name;
      EXPECT_EQ(home_events[3 * i + 2], std::make_pair(std::string("chat_callback_success"), std::string("null")))
          << c.name;
      // Equal text means equal id and time: both windows are told of one record, not of a copy
      // made for each.
      EXPECT_EQ(main_events[2 * i], z) << c.name;
      EXPECT_EQ(main_events[2 * i + 1].first, "dezavavi_message") << c.name;
      ids.push_back(Json::parse(z.second).at("id").get<std::string>());
      // The form of a random (version 4) UUID: a 4 opens the third group and 8, 9, a or b the
      // fourth.
      EXPECT_TRUE(std::regex_match(ids.back(),
                                   std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
          << c.name;
    }
    if (ids.size() == 2) {
      EXPECT_NE(ids[0], ids[1]) << c.name;
    }

    if (c.status == 200) {
      // The prefix is matched against the message alone, while the lines returned start with their
      // level, here "I ". Comparing with a one-element list also proves that the line is written
      // once per post.
      auto counted = log.lines_starting("[DezaVavi Backend] 📨 收到回调");
      EXPECT_EQ(counted, std::vector<std::string>{"I [DezaVavi Backend] 📨 收到回调，包含 " + std::to_string(c.counted) +
                                                  " 条消息"})
          << c.name;
      // A line is written for each forwarded reply and none for a skipped one, so this count can
      // be lower than the number named above.
      EXPECT_EQ(log.lines_starting("[DezaVavi Backend] ✅ 已处理消息: ChatMessage { id: ").size(), c.forwarded.size())
          << c.name;
    } else {
      // The reason is cut out of the expected reply, between the fixed opening and the echo of the
      // body, so the table need not repeat it for the log. find() and size() both count bytes, so
      // the Chinese text does not upset the arithmetic.
      const std::string error = c.reply.substr(std::string("无效的 JSON 格式: ").size(),
                                               c.reply.find(". 请求体: ") - std::string("无效的 JSON 格式: ").size());
      const auto lines = log.lines_starting("[DezaVavi Backend]");
      // Three lines and no more: a body that fails to parse never gets the line that counts its
      // replies.
      ASSERT_EQ(lines.size(), 3u) << c.name << "\n" << log.all();
      EXPECT_EQ(lines[0], "E [DezaVavi Backend] ❌ 解析回调 JSON 失败: " + error) << c.name;
      EXPECT_EQ(lines[1], "E [DezaVavi Backend]    请求体: " +
                              c.reply.substr(c.reply.find(". 请求体: ") + std::string_view(". 请求体: ").size()))
          << c.name;
      // Only the opening is compared; the rest of the error's details is left open.
      EXPECT_TRUE(lines[2].starts_with("E [DezaVavi Backend]    错误详情: Error { path: "))
          << c.name << ": " << lines[2];
    }
  }
}

TEST_F(Callback, TheLogShowsTheRecordUnderItsFieldNames) {
  LogCapture log;
  // In the raw string \n is a JSON escape, so the reply's text holds a real line break. The log
  // must show it escaped again, which keeps the record on one line.
  post(R"({"accountId":"a","messages":[{"type":"text","to":"u","replyTo":"r","text":"line\nX"}]})");
  auto lines = log.lines_starting("[DezaVavi Backend] ✅ 已处理消息: ");
  ASSERT_EQ(lines.size(), 1u);
  // The log uses the record's own names (msg_type, media_url) where the JSON has type and
  // mediaUrl, and writes "absent" where the JSON has null. regex_match has to cover the whole
  // line, so an added or reordered field fails here.
  std::regex form(
      R"(I \[DezaVavi Backend\] ✅ 已处理消息: ChatMessage \{ id: "[0-9a-f-]{36}", msg_type: "text", )"
      R"(content: "line\\nX", is_from_user: false, timestamp: [0-9]+, media_url: absent, media_type: absent, )"
      R"(from: "u", from_name: absent, reply_to: "r", is_group: absent, group_id: absent \})");
  EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];
}

// A wrong secret changes nothing: the reply is accepted and its three events reach the home page.
TEST_F(Callback, HeadersOfTheGatewayPlayNoPart) {
  auto reply =
      post(R"({"accountId":"a","messages":[{"type":"text","to":"u1","text":"s"}]})", {{"X-Webhook-Secret", "wrong"}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(received(app->page("home_panel")).size(), 3u);
}

TEST_F(Callback, ABrowserPageCannotPostReplies) {
  LogCapture log;
  // The body alone would be accepted; the Origin header is what gets it refused. The log must then
  // hold the refusal and nothing else, so the body was not counted as a callback.
  auto reply = post(R"({"accountId":"a","messages":[{"type":"text","to":"u1","text":"forged"}]})",
                    {{"Origin", "http://evil.example"}});
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, std::string(kestro::bridge::browser_callback_refusal_text));
  EXPECT_TRUE(received(app->page("home_panel")).empty());
  EXPECT_EQ(
      log.lines_starting("[DezaVavi Backend]"),
      std::vector<std::string>{"W [DezaVavi Backend] ❌ " + std::string(kestro::bridge::browser_callback_refusal_text) +
                               ": \"http://evil.example\""});
}

TEST_F(Callback, OversizedBodiesAreRefusedAndLongOnesEchoedCut) {
  // Over the limit: refused before it is read.
  auto huge = post(std::string(kestro::bridge::callback_body_limit + 1, 'x'));
  EXPECT_EQ(huge.status, 413);
  EXPECT_TRUE(received(app->page("home_panel")).empty());

  // Within the limit but not a callback: the echo holds the first 4 KiB only.
  std::string body = "[" + std::string(kestro::bridge::callback_echo_limit + 100, ' ') + "x";
  // Opened after the oversized post, so that one's lines do not count among the three expected
  // below.
  LogCapture log;
  auto long_reply = post(body);
  EXPECT_EQ(long_reply.status, 422);
  const std::string echo = std::string(body.substr(0, kestro::bridge::callback_echo_limit)) + "…（已截断，共 " +
                           std::to_string(body.size()) + " 字节）";
  EXPECT_TRUE(long_reply.body.ends_with(". 请求体: " + echo)) << long_reply.body.substr(0, 120);
  auto lines = log.lines_starting("[DezaVavi Backend]");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "E [DezaVavi Backend]    请求体: " + echo);
}

// The request as raw bytes, as a broken peer sends it; the reply read to the
// connection's end.
std::string exchange_raw(std::uint16_t port, const std::string& request) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  boost::asio::write(socket, boost::asio::buffer(request));
  std::string reply;
  char buffer[4096];
  // read_some sets the error when the peer closes, which ends the loop, and it then returns 0, so
  // nothing is appended twice. The function relies on the server closing the connection; one kept
  // open would leave it waiting.
  boost::system::error_code ec;
  while (!ec) reply.append(buffer, socket.read_some(boost::asio::buffer(buffer), ec));
  return reply;
}

TEST_F(Callback, ABodyThatCannotBeReadGets400WithTheReason) {
  // Chunked, so the server learns where the body ends only from the chunk sizes, and those are
  // what the cases break: "zz" is not a hexadecimal number, and 7 bytes follow a size of 2.
  const std::string head =
      "POST /callback HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"chunk size that is no number", "zz\r\n{}\r\n0\r\n\r\n"},
      {"chunk longer than its size", "2\r\n{\"a\":1}\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    const std::string reply = exchange_raw(probe.wait_port(), head + c.body);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << c.name << ": " << reply;
    const std::size_t body_at = reply.find("\r\n\r\n");
    // Fatal because npos + 4 wraps round to 3, and the check on the body would then look at the
    // status line.
    ASSERT_NE(body_at, std::string::npos) << c.name;
    const std::string body = reply.substr(body_at + 4);
    EXPECT_TRUE(body.starts_with("读取请求体失败: ") && body.size() > std::string("读取请求体失败: ").size())
        << c.name << ": " << body;
    // The log line repeats the reply's text, so the reason has to be the same in both. Its wording
    // is left open; above it only has to be non-empty.
    EXPECT_EQ(log.lines_starting("[DezaVavi Backend]"), std::vector<std::string>{"E [DezaVavi Backend] ❌ " + body})
        << c.name;
    // The raw exchange does not go through post(), so the wait for events is done here; without it
    // an empty list would prove little.
    app->flush_events();
    EXPECT_TRUE(received(app->page("home_panel")).empty()) << c.name;
  }
}

// The cut is measured on the original bytes, before invalid ones are replaced. With limit - 1
// letters ahead of it, the three-byte character has one byte inside the limit and is dropped
// whole, and the total named is limit - 1 + 3 + 2 = limit + 4. An \xFF at the front uses one byte
// of the limit but shows as three, so an echo can be longer than the limit.
TEST(CallbackEcho, CutsBetweenCharactersAndShowsInvalidBytes) {
  const std::size_t limit = kestro::bridge::callback_echo_limit;
  struct Case {
    const char* name;
    std::string body;
    std::string echo;
  } cases[] = {
      {"short",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"exactly the limit", std::string(limit, 'a'), std::string(limit, 'a')},
      {"a character across the cut is left out whole", std::string(limit - 1, 'a') + "中" + "zz",
       std::string(limit - 1, 'a') + "…（已截断，共 " + std::to_string(limit + 4) + " 字节）"},
      {"invalid bytes before the cut", "\xFF" + std::string(limit, 'a'),
       "\xEF\xBF\xBD" + std::string(limit - 1, 'a') + "…（已截断，共 " + std::to_string(limit + 1) + " 字节）"},
  };
  for (const auto& c : cases) EXPECT_EQ(kestro::bridge::callback_body_echo(c.body), c.echo) << c.name;
}

}  // namespace
