// The fake agent service is also the office server's chat peer: its chat
// route must stream slowly, as the real one does.
#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "zoduz_test_support.hpp"

namespace kestro::zoduz {
namespace {

TEST(FakeService, TheChatRouteStreamsEventsWithPauses) {
  testing::World w;
  // Set before the spawn, so that the child starts with it in its environment.
  testing::ScopedEnv pause("FAKE_ZODUZ_CHAT_PAUSE_MS", "50");
  platform::SpawnOptions options;
  options.out = platform::Stdio::pipe;
  auto service = platform::Child::spawn(
      {testing::fake_service_exe.string(), "app", "--host", "127.0.0.1", "--port", std::to_string(w.port())},
      std::move(options));
  ASSERT_TRUE(service) << service.error();
  // The first line on the service's output marks it as listening; a request sent earlier could be
  // refused.
  platform::LineReader ready(*service->take_stdout());
  ASSERT_TRUE(ready.next_line());

  net::HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(w.port()) + "/api/console/chat";
  request.headers.add("Content-Type", "application/json");
  request.body = R"({"message":"你好"})";
  net::HttpClient client(w.app().runtime());
  // Errors are returned as values because the ASSERT macros use a plain return, which a coroutine
  // does not allow. The lambda captures by reference, which holds because run returns only once
  // the coroutine has its result.
  auto pieces = testing::run(w.app(), [&]() -> asio::awaitable<std::expected<std::vector<std::string>, std::string>> {
    auto stream = co_await client.open(std::move(request));
    if (!stream) co_return std::unexpected(stream.error().text);
    if (stream->headers().get("Content-Type") != "text/event-stream") co_return std::unexpected(std::string("not a stream"));
    std::vector<std::string> out;
    for (;;) {
      // There are three outcomes: an error, an empty optional at the end of the stream, or a piece
      // of the body.
      auto piece = co_await stream->next();
      if (!piece) co_return std::unexpected(piece.error().text);
      if (!*piece) co_return out;
      out.push_back(**piece);
    }
  }());
  ASSERT_TRUE(pieces) << pieces.error();
  // Joined first, since a piece need not end where an event ends.
  std::string all;
  for (const auto& p : *pieces) all += p;
  EXPECT_GT(pieces->size(), 1u) << "the events arrive one by one";
  EXPECT_TRUE(all.starts_with("data: {\"type\":\"start\"}\n\n")) << all;
  EXPECT_NE(all.find("data: {\"type\":\"done\"}\n\n"), std::string::npos) << all;

  bool recorded = false;
  // The body is compared as the text that was sent. Entries without a "chat" key are passed over
  // before the lookup, which needs the key to exist.
  for (const auto& r : testing::recorded_runs(w.record()))
    recorded = recorded || (r.contains("chat") && r["chat"] == R"({"message":"你好"})");
  EXPECT_TRUE(recorded) << "the chat body is in the record";
}

}  // namespace
}  // namespace kestro::zoduz
