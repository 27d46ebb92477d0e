// Path parameters, the fallback and WebSocket routes of the one server.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <string>
#include <vector>

#include "net/replies.hpp"
#include "net_test_support.hpp"

using namespace kestro;
using namespace kestro::net;
using namespace kestro::net::testing;

namespace {

namespace websocket = boost::beast::websocket;

// "<route> <method> <params joined by |>"
Handler named(std::string name) {
  return [name](Request request) -> asio::awaitable<Response> {
    std::string params;
    for (const auto& p : request.params) params += (params.empty() ? "" : "|") + p;
    co_return text_reply(http::status::ok,
                         name + " " + std::string(to_std_view(http::to_string(request.method))) + " " + params);
  };
}

// A blocking WebSocket client of its own io_context.
struct SocketClient {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  boost::system::error_code handshake(std::uint16_t port, const std::string& target) {
    boost::system::error_code ec;
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) ws.handshake("127.0.0.1", target, ec);
    return ec;
  }
};

}  // namespace

TEST(PathPatterns, MatchSegmentsAndTheRest) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
    std::vector<std::string> params;
  };
  const Case cases[] = {
      {"/api/chats/{}", "/api/chats/abc", true, {"abc"}},
      {"/api/chats/{}", "/api/chats/a%2Fb%zz", true, {"a/b%zz"}},
      {"/api/chats/{}", "/api/chats/", false, {}},
      {"/api/chats/{}", "/api/chats/a/b", false, {}},
      {"/api/skills/{}/enable", "/api/skills/docx/enable", true, {"docx"}},
      {"/api/{}/x/{}", "/api/1/x/2", true, {"1", "2"}},
      {"/api/chats", "/api/chats/x", false, {}},
      {"/oss/*", "/oss/uploads/u1/f%20g.txt", true, {"uploads/u1/f%20g.txt"}},
      {"/oss/*", "/oss/", true, {""}},
      {"/oss/*", "/oss", true, {""}},
      {"/kestro-agi/*", "/other/x", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> params;
    EXPECT_EQ(match_path(c.pattern, c.path, params), c.matches) << c.pattern << " " << c.path;
    if (c.matches) {
      EXPECT_EQ(params, c.params) << c.pattern << " " << c.path;
    }
  }
  EXPECT_EQ(url_decode("a+b%41%4a%4"), "a+bAJ%4");
  EXPECT_EQ(url_decode("a+b", true), "a b");
}

// Patterns route in the order added, an exact path before a pattern that
// also fits when it was added first; a path that some route fits but not by
// its method gets 405; the fallback takes only what no route names.
TEST(HttpServerPatterns, RoutesParametersThenTheFallback) {
  util::Runtime runtime(2, 2);
  Router router;
  router.add(http::verb::get, "/api/chats/latest", named("latest"));
  router.add(http::verb::get, "/api/chats/{}", named("chat"));
  router.add(http::verb::delete_, "/api/chats/{}", named("chat"));
  router.add(http::verb::post, "/api/skills/{}/enable", named("enable"));
  router.add(http::verb::put, "/oss/*", named("object"));
  router.fallback(named("fallback"));
  TestServer server(runtime, std::move(router));
  HttpClient client(runtime);

  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string body;
    std::optional<std::string> allow;
  };
  const Case cases[] = {
      {"GET", "/api/chats/latest", 200, "latest GET ", {}},
      {"GET", "/api/chats/c%2D1?x=1", 200, "chat GET c-1", {}},
      {"DELETE", "/api/chats/c1", 200, "chat DELETE c1", {}},
      {"POST", "/api/chats/c1", 405, "Method Not Allowed", "GET, DELETE"},
      {"POST", "/api/skills/docx/enable", 200, "enable POST docx", {}},
      {"PUT", "/oss/uploads/u1/a.txt", 200, "object PUT uploads/u1/a.txt", {}},
      {"GET", "/api/chats/", 200, "fallback GET ", {}},
      {"PATCH", "/anything/else", 200, "fallback PATCH ", {}},
  };
  for (const auto& c : cases) {
    HttpRequest request = get(server.url(c.target));
    request.method = c.method;
    auto response = run(runtime, client.fetch(request));
    ASSERT_TRUE(response) << c.target << ": " << response.error().text;
    EXPECT_EQ(response->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(response->body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(response->headers.get("Allow"), c.allow) << c.method << " " << c.target;
  }
}

// An upgrade on a WebSocket route is accepted and served by its handler
// (which sees the request's query); one its check refuses gets the refusal
// and no upgrade; a plain request on that path, or an upgrade elsewhere, is
// routed as any request; and the server's stop ends a handler that waits.
TEST(HttpServerPatterns, UpgradesWebSocketRoutes) {
  util::Runtime runtime(2, 2);
  Signal waiting;
  Router router;
  router.add(http::verb::get, "/push", named("plain"));
  router.add_websocket(
      "/push",
      [](const Request& request) -> std::optional<Response> {
        if (request.query.find("sign=ok") != std::string::npos) return std::nullopt;
        return text_reply(http::status::forbidden, "Forbidden");
      },
      [&waiting](Request request, std::shared_ptr<WebSocket> ws) -> asio::awaitable<void> {
        boost::beast::flat_buffer buffer;
        boost::system::error_code ec;
        co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        const std::string reply = request.query + " " + boost::beast::buffers_to_string(buffer.data());
        co_await ws->async_write(asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
        waiting.set();
        buffer.clear();
        // Waits for a frame that never comes: the server's stop ends it.
        co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      });
  TestServer server(runtime, std::move(router));

  {
    SocketClient client;
    ASSERT_FALSE(client.handshake(server.port(), "/push?sign=ok&u=1"));
    client.ws.write(asio::buffer(std::string("hello")));
    boost::beast::flat_buffer buffer;
    client.ws.read(buffer);
    EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), "sign=ok&u=1 hello");
    ASSERT_TRUE(waiting.wait());

    struct Refused {
      const char* target;
      const char* status_line;
    };
    for (const auto& r : {Refused{"/push?sign=bad", "HTTP/1.1 403 Forbidden\r\n"},
                          Refused{"/elsewhere", "HTTP/1.1 404 Not Found\r\n"}}) {
      RawConnection raw(server.port());
      ASSERT_TRUE(raw.connected());
      raw.send(std::string("GET ") + r.target +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
      EXPECT_TRUE(raw.read_reply().starts_with(r.status_line)) << r.target;
    }
    HttpClient plain(runtime);
    auto response = run(runtime, plain.fetch(get(server.url("/push"))));
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->body, "plain GET ");

    // The server's stop reaches the upgraded connection while its handler runs.
    EXPECT_TRUE(server.stop());
    boost::system::error_code ec;
    client.ws.read(buffer, ec);
    EXPECT_TRUE(ec);
  }
}
