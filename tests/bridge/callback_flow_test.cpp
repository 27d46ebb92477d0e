// The whole road of an agent reply: the gateway posts it to the callback
// server that a page started, and every window's page receives it.
#include "bridge_test_support.hpp"
#include "fakes/fake_gateway.hpp"

using namespace bridge_test;

namespace {

// One post carrying two replies is followed to both pages, down to the exact JSON text, since
// pages read the keys and nulls as they are written.
TEST(CallbackFlow, GatewayRepliesReachThePagesAsTheThreeEvents) {
  ServingProbe probe;
  kestro::bridge::BridgeEndpoints endpoints;
  endpoints.callback.port = 0;
  // Must come before BridgeApp is built: the application takes a copy of the endpoints, and hooks
  // added later would not reach it. Port 0 lets the system pick a free port, which the probe then
  // reports.
  probe.attach(endpoints.callback);
  BridgeApp app(endpoints);
  // The probe is declared before `app` and so outlives it; the application's destructor uses it to
  // stop the server.
  app.stop_on_exit(probe);
  auto home = app.page("home_panel"), main = app.page("main");
  for (const char* event : {"zoduz_message", "dezavavi_message", "chat_callback_success"}) home.listen(event);
  main.listen("zoduz_message");
  main.listen("dezavavi_message");

  auto started = main.invoke("start_callback_server_with_retry");
  ASSERT_TRUE(started.ok) << started.json;
  EXPECT_EQ(started.json, "null");

  kestro::fakes::FakeGateway gateway;
  auto reply = gateway.post_callback(
      probe.callback_url(),
      R"({"accountId":"default","messages":[{"type":"text","to":"feishu","text":"第一"},)"
      R"({"type":"image","to":"dingtalk","replyTo":"m9","mediaUrl":"http://i/1.png","mediaType":"image/png"}]})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "OK");
  app.flush_events();

  auto events = received(home);
  ASSERT_EQ(events.size(), 6u);
  std::vector<std::string> names;
  for (auto& [name, payload] : events) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"zoduz_message", "dezavavi_message", "chat_callback_success",
                                             "zoduz_message", "dezavavi_message", "chat_callback_success"}));

  // Id and time differ on each run, so they are taken from the payload itself and spliced into the
  // expected text. dump() keeps the quotes around the id. `rest` must contain the four characters
  // @TS@, or replace() throws.
  auto with_id_and_time = [](const std::string& payload, std::string rest) {
    const Json got = Json::parse(payload);
    return R"({"id":)" + got["id"].dump() + rest.replace(rest.find("@TS@"), 4, got["timestamp"].dump());
  };
  EXPECT_EQ(
      events[0].second,
      with_id_and_time(events[0].second, R"(,"type":"text","content":"第一","is_from_user":false,"timestamp":@TS@,)"
                                         R"("mediaUrl":null,"mediaType":null,"from":"feishu","fromName":null,)"
                                         R"("replyTo":null,"isGroup":null,"groupId":null})"));
  // The reply's "to" arrives as "from", and a reply without text gets an empty content, not null.
  EXPECT_EQ(
      events[3].second,
      with_id_and_time(events[3].second, R"(,"type":"image","content":"","is_from_user":false,"timestamp":@TS@,)"
                                         R"("mediaUrl":"http://i/1.png","mediaType":"image/png","from":"dingtalk",)"
                                         R"("fromName":null,"replyTo":"m9","isGroup":null,"groupId":null})"));
  EXPECT_EQ(events[1].second, events[0].second);
  EXPECT_EQ(events[2].second, "null");
  EXPECT_NE(Json::parse(events[0].second)["id"], Json::parse(events[3].second)["id"]);

  auto main_events = received(main);
  // Two events for each of two replies. Home's entries 2 and 5 are the success events this page
  // did not ask for, so its four match home's 0, 1, 3 and 4.
  ASSERT_EQ(main_events.size(), 4u);
  EXPECT_EQ(main_events[0], events[0]);
  EXPECT_EQ(main_events[1], events[1]);
  EXPECT_EQ(main_events[2], events[3]);
  EXPECT_EQ(main_events[3], events[4]);
}

// The last event is for the home window; without it the gateway's answer is the same.
TEST(CallbackFlow, NoHomeWindowChangesNothingForTheGateway) {
  ServingProbe probe;
  kestro::bridge::BridgeEndpoints endpoints;
  endpoints.callback.port = 0;
  probe.attach(endpoints.callback);
  BridgeApp app(endpoints);
  app.stop_on_exit(probe);
  // Destroyed before the server starts, so the reply is handled with no home window at any point.
  app.app().run_on_main([&] { app.app().get_window("home_panel")->destroy(); });
  auto main = app.page("main");
  main.listen("zoduz_message");
  ASSERT_TRUE(main.invoke("start_callback_server_with_retry").ok);

  kestro::fakes::FakeGateway gateway;
  auto reply = gateway.post_callback(probe.callback_url(),
                                     R"({"accountId":"a","messages":[{"type":"text","to":"u","text":"x"}]})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "OK");
  app.flush_events();
  EXPECT_EQ(received(main).size(), 1u);
}

}  // namespace
