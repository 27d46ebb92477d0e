/*
 * Sends chat messages through the webhook client to a fake gateway and checks the exact request
 * bytes, the headers, the answer a page gets and the line that is logged. Most tests go through
 * the send_message command of a running app, which finds the gateway's port and secret in the
 * profile's configuration file, so the file has to be written before a send. The status code alone
 * decides between success and failure, and the reply body is merely quoted. The tests at the end
 * call the message builder directly, without a network, to fix which field the content goes into.
 */
#include "bridge/webhook_client.hpp"

#include <regex>

#include "bridge/incoming_message.hpp"
#include "bridge_test_support.hpp"
#include "build_settings.hpp"
#include "fakes/fake_gateway.hpp"
#include "support/run_task.hpp"
#include "util/time_format.hpp"

using namespace bridge_test;
using kestro::bridge::build_incoming_message;
using kestro::bridge::incoming_request_body;
using kestro::bridge::SendMessageArgs;
using kestro::fakes::FakeGateway;
using kestro::fakes::GatewayAnswer;

namespace {

// The digit 4 opens the third group and one of 8, 9, a or b opens the fourth, which marks a random
// UUID of the standard variant. Capital hex digits do not match.
const std::regex uuid_v4_form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// The body the gateway should have received, with the id and the time it
// did receive (checked separately) put in.
std::string expected_body(const std::string& sent, const std::string& message_without_id) {
  // A body that is not JSON or lacks one of these keys makes the parser or at() throw, which fails
  // the test at once.
  const Json parsed = Json::parse(sent);
  const Json& m = parsed.at("messages").at(0);
  const std::string id = m.at("messageId").get<std::string>();
  const std::string ts = std::to_string(m.at("timestamp").get<std::int64_t>());
  std::string message = message_without_id;
  // Each marker is four characters long, hence the 4. The template has quotes around @ID@ but none
  // around @TS@, because the timestamp is a number. A template without a marker makes find return
  // npos, and replace then throws.
  message.replace(message.find("@ID@"), 4, id);
  message.replace(message.find("@TS@"), 4, ts);
  return R"({"accountId":"default","messages":[)" + message + "]}";
}

// Gives each test its own profile, gateway, app and log capture. SetUp runs after the members are
// constructed, so the gateway's port is known when it is written to the configuration; tests that
// need other settings overwrite the file afterwards.
class Webhook : public ::testing::Test {
 protected:
  ProfileFolder profile;
  FakeGateway gateway;
  BridgeApp app;
  LogCapture log;

  void SetUp() override { profile.point_at(gateway.port(), "s-3cr3t"); }
  kestro::shell::headless::TestPage::Answer send(Json args) { return app.page("main").invoke("send_message", args); }
};

// Passes all arguments and compares the body as text, so key order, escaping and untouched
// non-ASCII characters are checked too.
TEST_F(Webhook, FullArgumentSetGoesOutAsExactBytes) {
  // The id and timestamp are copied from the request into the expected body, so that comparison
  // cannot fail on them. This bound and the one after the call check the time instead, in seconds,
  // and the pattern checks the id.
  const auto before = kestro::util::unix_seconds();
  auto answer = send({{"content", "hello \"you\" 你好"},
                      {"msgType", "text"},
                      {"sourceFrom", "dingtalk"},
                      {"mediaUrl", "http://m/1"},
                      {"mediaType", "image/png"},
                      {"fromName", "Ann"},
                      {"isGroup", true},
                      {"groupId", "g1"}});
  const auto after = kestro::util::unix_seconds();
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, "null");

  auto requests = gateway.webhook_requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.body, expected_body(r.body, R"({"type":"text","from":"dingtalk","fromName":"Ann","messageId":"@ID@",)"
                                          R"("timestamp":@TS@,"text":"hello \"you\" 你好","mediaUrl":"http://m/1",)"
                                          R"("mediaType":"image/png","isGroup":true,"groupId":"g1"})"));
  const Json m = Json::parse(r.body).at("messages").at(0);
  EXPECT_TRUE(std::regex_match(m.at("messageId").get<std::string>(), uuid_v4_form)) << m.at("messageId");
  EXPECT_GE(m.at("timestamp").get<std::int64_t>(), before);
  EXPECT_LE(m.at("timestamp").get<std::int64_t>(), after);
  EXPECT_EQ(r.header("X-Webhook-Secret"), "s-3cr3t");
  EXPECT_EQ(r.header("Content-Type"), "application/json");

  EXPECT_EQ(log.lines(), std::vector<std::string>{"I [DezaVavi Backend] ✅ DezaVavi 消息发送成功: 200 OK - {}"});
  // The request carried the secret in its header, but it must not turn up in anything logged.
  EXPECT_EQ(log.all().find("s-3cr3t"), std::string::npos);
}

// Optional arguments that are left out or passed as null are still written, as null keys. The
// sender is the exception: it falls back to "we_chat".
TEST_F(Webhook, MinimalArgumentsWriteEveryKeyAndTheDefaultSecret) {
  // Replaces the file from SetUp with one that has a port but no secret, which brings the built-in
  // secret into the header.
  profile.write_config(kestro::util::to_json_text(Json{{"gateway", {{"port", gateway.port()}}}}));
  auto answer = send({{"content", "hi"}, {"msgType", "text"}, {"mediaUrl", nullptr}, {"isGroup", nullptr}});
  ASSERT_TRUE(answer.ok) << answer.json;
  auto requests = gateway.webhook_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            expected_body(requests[0].body, R"({"type":"text","from":"we_chat","fromName":null,"messageId":"@ID@",)"
                                            R"("timestamp":@TS@,"text":"hi","mediaUrl":null,"mediaType":null,)"
                                            R"("isGroup":null,"groupId":null})"));
  EXPECT_EQ(requests[0].header("X-Webhook-Secret"), std::string(kestro::build::default_webhook_secret));
}

// The two sends have the same arguments, so an id derived from the content would come out equal
// and fail here.
TEST_F(Webhook, EveryCallMakesItsOwnMessageId) {
  ASSERT_TRUE(send({{"content", "a"}, {"msgType", "text"}}).ok);
  ASSERT_TRUE(send({{"content", "a"}, {"msgType", "text"}}).ok);
  auto requests = gateway.webhook_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(Json::parse(requests[0].body)["messages"][0]["messageId"],
            Json::parse(requests[1].body)["messages"][0]["messageId"]);
}

// The bridge settings in AppState are stored values only: the webhook keeps
// to the gateway's own configuration.
TEST_F(Webhook, BridgeSettingsDoNotRedirectTheWebhook) {
  auto page = app.page("main");
  // These values point to another port and another secret. If the client used them, the request
  // would miss the fake gateway or carry "other".
  ASSERT_TRUE(
      page.invoke("set_config", {{"duvedezUrl", "http://127.0.0.1:1"}, {"callbackPort", 1}, {"webhookSecret", "other"}})
          .ok);
  ASSERT_TRUE(send({{"content", "a"}, {"msgType", "text"}}).ok);
  auto requests = gateway.webhook_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("X-Webhook-Secret"), "s-3cr3t");
}

// Covers each kind of reply: 2xx is a success, everything else a failure, including a redirect.
// The quoted body is decoded by its declared charset, so 0xE9 in ISO-8859-1 becomes é, and a byte
// that is invalid in UTF-8 is replaced by U+FFFD.
TEST_F(Webhook, AnswersOtherThan2xxAreFailuresAndRedirectsAreNotFollowed) {
  // The redirect's target. It is a working gateway that would record a request, which makes the
  // empty list at the end meaningful.
  FakeGateway elsewhere;
  struct Case {
    const char* name;
    GatewayAnswer answer;
    bool ok;
    std::string result_text;  // the status and body as both texts quote them
  } cases[] = {
      {"204 without body", {.status = 204, .content_type = ""}, true, "204 No Content - "},
      {"201 with a text", {.status = 201, .body = "made", .content_type = "text/plain"}, true, "201 Created - made"},
      {"302 with Location",
       {.status = 302,
        .body = "moved",
        .content_type = "text/plain",
        .location = elsewhere.base_url() + "/webhook/kestro"},
       false,
       "302 Found - moved"},
      {"404", {.status = 404, .body = "no route"}, false, "404 Not Found - no route"},
      {"500", {.status = 500, .body = "{\"error\":\"x\"}"}, false, "500 Internal Server Error - {\"error\":\"x\"}"},
      {"code without a phrase", {.status = 599, .body = "odd"}, false, "599 <unknown status code> - odd"},
      {"body in another charset",
       {.status = 400, .body = "caf\xE9", .content_type = "text/plain; charset=iso-8859-1"},
       false,
       "400 Bad Request - café"},
      {"body not UTF-8",
       {.status = 400, .body = "a\xFF", .content_type = "text/plain"},
       false,
       "400 Bad Request - a\xEF\xBF\xBD"},
      // The status decides: a body that breaks off counts as empty, so a
      // message the gateway took is never reported as not sent (and sent again).
      {"accepted, then the body breaks off",
       {.status = 200, .content_type = "text/plain", .pieces = {"acc"}, .cut = true},
       true,
       "200 OK - "},
      {"refused, then the body breaks off",
       {.status = 500, .content_type = "text/plain", .pieces = {"err"}, .cut = true},
       false,
       "500 Internal Server Error - "},
  };
  for (const auto& c : cases) {
    gateway.answer_webhook(c.answer);
    // A capture for each row, so that its lines belong to this send and not to earlier rows.
    LogCapture capture;
    auto answer = send({{"content", "x"}, {"msgType", "text"}});
    EXPECT_EQ(answer.ok, c.ok) << c.name << ": " << answer.json;
    const auto lines = bridge_lines(capture);
    if (c.ok) {
      EXPECT_EQ(lines,
                std::vector<std::string>{"I [DezaVavi Backend] ✅ DezaVavi 消息发送成功: " + c.result_text})
          << c.name;
    } else {
      EXPECT_EQ(answer.error(), "[DezaVavi Backend] DezaVavi 返回错误: " + c.result_text) << c.name;
      // The log line and the error text quote the same status and body behind different prefixes,
      // and the failure is logged at the same "I" level as a success.
      EXPECT_EQ(lines,
                std::vector<std::string>{"I [DezaVavi Backend] ❌ DezaVavi 消息发送失败: " + c.result_text})
          << c.name;
    }
  }
  EXPECT_TRUE(elsewhere.webhook_requests().empty());
}

// When no HTTP status was received there is nothing to quote, so the caller gets the error and the
// log stays empty. This holds for a failed connection as well as for a request refused before it
// is sent.
TEST_F(Webhook, NoAnswerIsASendFailureWithoutALogLine) {
  struct Case {
    const char* name;
    std::string config;
    // Compared as a prefix only, because the rest of the text can depend on the system's own
    // wording of the network error.
    std::string error_start;
  } cases[] = {
      {"nothing listens", kestro::util::to_json_text(Json{{"gateway", {{"port", free_port()}}}}),
       "发送到 Dezavavi 失败: "},
      {"port 0", R"({"gateway":{"port":0}})", "发送到 Dezavavi 失败: "},
      // A secret from the file must not add headers of its own to the request.
      {"secret with a line break",
       kestro::util::to_json_text(
           Json{{"gateway", {{"port", gateway.port()}}}, {"webhook", {{"secret", "a\r\nX-Evil: 1"}}}}),
       "发送到 Dezavavi 失败: Invalid value for header X-Webhook-Secret"},
      {"secret with a control character",
       kestro::util::to_json_text(Json{{"gateway", {{"port", gateway.port()}}}, {"webhook", {{"secret", "a\x01"}}}}),
       "发送到 Dezavavi 失败: Invalid value for header X-Webhook-Secret"},
  };
  for (const auto& c : cases) {
    // The configuration is read again at each send, so rewriting the file is enough and the app
    // need not be restarted.
    profile.write_config(c.config);
    LogCapture capture;
    auto answer = send({{"content", "x"}, {"msgType", "text"}});
    ASSERT_FALSE(answer.ok) << c.name;
    EXPECT_TRUE(answer.error().starts_with(c.error_start)) << c.name << ": " << answer.error();
    EXPECT_TRUE(capture.lines().empty()) << c.name << ": " << capture.all();
  }
  // The two header rows do point at this gateway's port, so an empty list shows that the bad
  // secret stopped the request before it went out.
  EXPECT_TRUE(gateway.webhook_requests().empty());
}

// A gateway that takes the message and never answers ends the send at the
// configured limit instead of holding it for ever.
TEST(WebhookLimit, AGatewayThatNeverAnswersEndsTheSendAtTheLimit) {
  ProfileFolder profile;
  FakeGateway gateway;
  // Holds the reply back before its status line and headers, so the client has no status to decide
  // by.
  gateway.answer_webhook(GatewayAnswer{.body = "{}", .hold = GatewayAnswer::Hold::before_head});
  profile.point_at(gateway.port(), "s-1");
  kestro::bridge::BridgeEndpoints endpoints;
  // Short enough to keep the test quick. The limit is handed to the app at its construction, which
  // is why this test does not use the fixture with its ready-made app.
  endpoints.webhook_timeout = std::chrono::milliseconds(300);
  BridgeApp app(endpoints);
  auto answer = app.page("main").invoke("send_message", {{"content", "x"}, {"msgType", "text"}});
  ASSERT_FALSE(answer.ok) << answer.json;
  EXPECT_TRUE(answer.error().starts_with("发送到 Dezavavi 失败: Request timeout")) << answer.error();
  // Exactly one request: the gateway did receive the message, and the timeout does not lead to a
  // second attempt.
  EXPECT_EQ(gateway.webhook_requests().size(), 1u);
}

// The body is only logged: one past the limit is not held, and counts as empty.
TEST_F(Webhook, AReplyBodyPastTheLimitCountsAsEmpty) {
  // This test calls the client directly instead of through a page, because it needs to pass a
  // small body limit, and the task needs a runtime to run on.
  kestro::util::Runtime runtime{1, 1};
  struct Case {
    // The limit is inclusive: 1000 characters are quoted in full, while 1001 leave nothing behind
    // the dash, not a shortened text. The status still decides the result in both cases.
    const char* name;
    int status;
    std::string body;
    bool ok;
    std::string line;
  } cases[] = {
      {"at the limit", 200, std::string(1000, 'x'), true, "✅ DezaVavi 消息发送成功: 200 OK - " + std::string(1000, 'x')},
      {"past it, accepted", 200, std::string(1001, 'x'), true, "✅ DezaVavi 消息发送成功: 200 OK - "},
      {"past it, refused", 500, std::string(1001, 'x'), false, "❌ DezaVavi 消息发送失败: 500 Internal Server Error - "},
  };
  for (const auto& c : cases) {
    gateway.answer_webhook({.status = c.status, .body = c.body, .content_type = "text/plain"});
    LogCapture capture;
    SendMessageArgs args;
    args.content = "x";
    args.msg_type = "text";
    // The last argument is the body limit of 1000. The 30 seconds are ample for a local reply, so
    // the time limit plays no part in these rows.
    auto sent = kestro::testing::run_task(
        runtime, kestro::bridge::send_message(runtime, std::move(args), std::chrono::seconds(30), 1000));
    EXPECT_EQ(sent.has_value(), c.ok) << c.name;
    EXPECT_EQ(bridge_lines(capture), std::vector<std::string>{"I [DezaVavi Backend] " + c.line}) << c.name;
  }
}

// Required arguments that are missing and arguments of the wrong type fail alike, with an error
// that names the argument. Nothing is converted: the text "yes" is no boolean and the number 5 is
// no text.
TEST_F(Webhook, IllTypedArgumentsAreRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    Json args;
    std::string error_start;
  } cases[] = {
      {"no content", {{"msgType", "text"}}, "invalid args `content` for command `send_message`"},
      {"no msgType", {{"content", "x"}}, "invalid args `msgType` for command `send_message`"},
      {"content a number", {{"content", 1}, {"msgType", "text"}}, "invalid args `content` for command `send_message`"},
      {"isGroup a text",
       {{"content", "x"}, {"msgType", "text"}, {"isGroup", "yes"}},
       "invalid args `isGroup` for command `send_message`"},
      {"groupId a number",
       {{"content", "x"}, {"msgType", "text"}, {"groupId", 5}},
       "invalid args `groupId` for command `send_message`"},
  };
  for (const auto& c : cases) {
    auto answer = send(c.args);
    ASSERT_FALSE(answer.ok) << c.name;
    EXPECT_TRUE(answer.error().starts_with(c.error_start)) << c.name << ": " << answer.error();
  }
  // Checked once after all rows, so a single request from any of them would fail the test.
  EXPECT_TRUE(gateway.webhook_requests().empty());
}

// For the kinds "image" and "media" the content is the link: it goes to mediaUrl, wins over the
// mediaUrl argument and leaves text unset. If it is empty, the argument is used. Other kinds keep
// the content as text and pass the argument on.
TEST(IncomingMessage, ContentRule) {
  using O = std::optional<std::string>;
  struct Case {
    const char* name;
    // The kind is matched exactly, with no folding of capitals and no trimming, so "Image" and "
    // image" are treated as text.
    std::string msg_type, content;
    O media_url_arg;
    // Unset is different from empty. Empty content of kind "text" gives no text at all, not "".
    O text, media_url;
  } cases[] = {
      {"text", "text", "hi", "http://m", "hi", "http://m"},
      {"text without content", "text", "", std::nullopt, std::nullopt, std::nullopt},
      {"image: the content is the link", "image", "http://a", "http://b", std::nullopt, "http://a"},
      {"media: the content is the link", "media", "http://a", std::nullopt, std::nullopt, "http://a"},
      {"image without content takes the argument", "image", "", "http://b", std::nullopt, "http://b"},
      {"image without anything", "image", "", std::nullopt, std::nullopt, std::nullopt},
      {"a capital makes it text", "Image", "http://a", "http://b", "http://a", "http://b"},
      {"a kind with blanks is text", " image", "x", std::nullopt, "x", std::nullopt},
      {"empty kind is text", "", "x", "", "x", ""},
      {"file is text", "file", "x", std::nullopt, "x", std::nullopt},
  };
  for (const auto& c : cases) {
    SendMessageArgs args{.content = c.content, .msg_type = c.msg_type, .media_url = c.media_url_arg};
    // The id and time are parameters of the builder, so the rows need no clock or random source;
    // their values do not matter here.
    auto m = build_incoming_message(args, "id", 1);
    EXPECT_EQ(m.text, c.text) << c.name;
    EXPECT_EQ(m.mediaUrl, c.media_url) << c.name;
    // The kind goes out as it was given, even where it was handled as text.
    EXPECT_EQ(m.type, c.msg_type) << c.name;
  }
}

// Given values are kept apart from missing ones: empty strings and false are written as they are,
// while mediaUrl and mediaType, which were not set, become null. In particular an empty sender
// does not turn into the default one.
TEST(IncomingMessage, GivenValuesPassUnchanged) {
  SendMessageArgs args{
      .content = " x ", .msg_type = "text", .source_from = "", .from_name = "", .is_group = false, .group_id = ""};
  kestro::core::KestroIncomingRequest request;
  // A negative timestamp passes through unchanged, so the builder applies no range check to it.
  // Blanks around the content stay as well.
  request.messages.push_back(build_incoming_message(args, "11111111-2222-4333-8444-555555555555", -3));
  EXPECT_EQ(incoming_request_body(request),
            R"({"accountId":"default","messages":[{"type":"text","from":"","fromName":"",)"
            R"("messageId":"11111111-2222-4333-8444-555555555555","timestamp":-3,"text":" x ","mediaUrl":null,)"
            R"("mediaType":null,"isGroup":false,"groupId":""}]})");
}

}  // namespace
