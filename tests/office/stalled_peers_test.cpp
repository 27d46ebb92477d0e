// Peers that take a request and never finish answering (a gateway that
// swallows messages, an agent that streams on) cost the application sockets,
// never the threads its other commands need.
#include <gtest/gtest.h>

#include <future>

#include "core/app_state.hpp"
#include "office_test_support.hpp"
#include "support/test_env.hpp"

namespace kestro::office {
namespace {

using namespace testing;
using net::testing::Gate;
using util::Json;

using Produced = asio::awaitable<std::expected<void, std::string>>;

// Starts four sends and two chat streams that cannot finish, runs ordinary commands in the
// meantime, and opens the gates only at the end. The commands must answer while all six are still
// pending.
TEST(StalledPeers, OtherCommandsAnswerWhileSendsAndChatStreamsHang) {
  kestro::testing::TempFolder profile;
  // The configuration file is written under this folder, so HOME has to point there before the app
  // looks for it.
  kestro::testing::ScopedEnv home("HOME", profile.path().string());
  kestro::testing::ScopedEnv user_profile("USERPROFILE", std::nullopt);

  // A gateway that takes every webhook message and never answers it.
  Gate gateway_gate;
  // The gateway gets a runtime of its own. Its waiting handlers then take nothing from the app's
  // threads, which are what the test is about.
  util::Runtime gateway_runtime(2, 2);
  net::Router gateway_routes;
  gateway_routes.add(net::http::verb::post, "/webhook/kestro",
                     [gateway_gate](net::Request) -> asio::awaitable<net::Response> {
                       co_await gateway_gate.pass();
                       co_return net::text_reply(net::http::status::ok, "{}");
                     });
  net::testing::TestServer gateway(gateway_runtime, std::move(gateway_routes));
  kestro::testing::write_bytes(
      profile.path() / ".dezavavi" / "dezavavi.json",
      util::to_json_text(Json{{"gateway", {{"port", gateway.port()}}},
                              {"webhook", {{"secret", "s-1"}}},
                              {"models", {{"providers", {{"kestro", Json::object()}}}}}}));

  // An agent whose chat streams start and then go on for ever.
  FakeAgent agent;
  Gate agent_gate;
  agent.answer_with([agent_gate](net::Request) -> asio::awaitable<net::Response> {
    net::Response reply;
    reply.headers.set(net::http::field::content_type, "text/event-stream");
    // Writes one event so the client sees a started stream, then waits at the gate. The handler
    // itself has returned by then, so only the body is unfinished.
    reply.stream = [agent_gate](net::StreamWriter& writer) -> Produced {
      co_await writer.write("data: started\n\n");
      co_await agent_gate.pass();
      co_return std::expected<void, std::string>{};
    };
    co_return reply;
  });

  // Declared after the gateway and the agent, so it is destroyed before them and its open
  // connections still have their peers while it shuts down.
  OfficeApp office;
  office.app().manage(std::make_shared<core::SharedAppState>());
  OfficeServerSettings settings;
  settings.chat.agent_port = agent.port();
  ASSERT_TRUE(office.start_server(settings));
  office.app().run_on_main([&] { office.app().create_window({.label = "home_panel"}); });
  auto page = office.page();

  std::vector<std::future<shell::headless::TestPage::Answer>> sends;
  // The calls return futures at once. A plain invoke would wait here for a gateway that does not
  // answer.
  for (int i = 0; i < 4; ++i) sends.push_back(page.invoke_async("send_message", {{"content", "hi"}, {"msgType", "text"}}));

  net::HttpClient client(office.app().runtime());
  std::vector<net::HttpStream> chats;
  for (int i = 0; i < 2; ++i) {
    net::HttpRequest chat;
    chat.method = "POST";
    chat.url = office.url("/api/chat");
    chat.headers.add("Origin", own_origin);
    chat.headers.add("Content-Type", "application/json");
    chat.body = R"({"message":"hi"})";
    auto stream = run(office.app().runtime(), client.open(std::move(chat)));
    ASSERT_TRUE(stream) << stream.error().text;
    auto first = run(office.app().runtime(), stream->next());
    // A first piece proves that the stream is really running, not just accepted. An error and an
    // early end of the stream both fail here.
    ASSERT_TRUE(first && *first) << "chat " << i << " sent nothing";
    // Keeping the stream in the vector holds it open during the commands below; as a local it
    // would end with this pass of the loop.
    chats.push_back(std::move(*stream));
  }

  struct Case {
    const char* command;
    Json args;
    bool ok;
    std::string answer;
  };
  const Case cases[] = {
      {"get_config", Json::object(), true,
       Json::array({"http://localhost:18789", 30789, std::string(build::default_webhook_secret)}).dump()},
      {"get_custom_models", {{"providerName", "kestro"}}, true, "[]"},
      {"set_api_key", {{"apiKey", "k-2"}}, true, Json("API Key 更新成功").dump()},
  };
  for (const auto& c : cases) {
    // The margin only keeps a fault from hanging the run; a sound answer
    // comes back at once.
    auto answer = page.invoke(c.command, c.args, std::chrono::seconds(30));
    EXPECT_EQ(answer.ok, c.ok) << c.command << ": " << answer.json;
    EXPECT_EQ(answer.json, c.answer) << c.command;
  }
  // A wait of zero seconds only asks for the state. Without this check the commands could have
  // passed simply because the sends were already over.
  for (auto& send : sends)
    EXPECT_EQ(send.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "a send to the stalled gateway ended";

  // Both gates must open before the get calls, which would otherwise block on sends that cannot
  // end.
  gateway_gate.open();
  agent_gate.open();
  for (auto& send : sends) {
    auto answer = send.get();
    EXPECT_TRUE(answer.ok) << answer.json;
  }
}

}  // namespace
}  // namespace kestro::office
