#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/replies.hpp"
#include "net_test_support.hpp"

using namespace kestro;
using namespace kestro::net;
using namespace kestro::net::testing;

namespace {

asio::awaitable<Response> echo(Request request) {
  std::string text = std::string(to_std_view(http::to_string(request.method))) + " " + request.path + " ?" +
                     request.query + " [" + request.body + "] " + std::string(request.header("X-Test").value_or("-")) +
                     " " + request.remote.address().to_string();
  co_return text_reply(http::status::ok, std::move(text));
}

Router routes() {
  Router router;
  router.add(http::verb::get, "/status", echo);
  router.add(http::verb::post, "/set_state", echo);
  router.add(http::verb::post, "/api/chat", echo);
  router.add(http::verb::options, "/api/chat", echo);
  router.add(http::verb::head, "/status", echo);
  return router;
}

}  // namespace

// Exact path and method pick the handler; a known path asked with another
// method gets 405 naming the path's methods, any other path 404.
TEST(HttpServerRouting, RoutesByExactPathAndMethod) {
  util::Runtime runtime(2, 2);
  TestServer server(runtime, routes());
  HttpClient client(runtime);

  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::string body;
    int status;
    std::string expected_body;
    std::optional<std::string> allow;
  };
  const Case cases[] = {
      {"get route", "GET", "/status", "", 200, "GET /status ? [] yes 127.0.0.1", {}},
      {"query is split off", "GET", "/status?a=1&b=2", "", 200, "GET /status ?a=1&b=2 [] yes 127.0.0.1", {}},
      {"post route with body",
       "POST",
       "/set_state",
       "{\"x\":1}",
       200,
       "POST /set_state ? [{\"x\":1}] yes 127.0.0.1",
       {}},
      {"second method of a path", "OPTIONS", "/api/chat", "", 200, "OPTIONS /api/chat ? [] yes 127.0.0.1", {}},
      {"method mismatch", "POST", "/status", "", 405, "Method Not Allowed", "GET, HEAD"},
      {"no OPTIONS route", "OPTIONS", "/status", "", 405, "Method Not Allowed", "GET, HEAD"},
      {"mismatch lists all methods", "GET", "/api/chat", "", 405, "Method Not Allowed", "POST, OPTIONS"},
      {"unknown path", "GET", "/nope", "", 404, "Not Found", {}},
      {"trailing slash is another path", "GET", "/status/", "", 404, "Not Found", {}},
      {"case matters", "GET", "/Status", "", 404, "Not Found", {}},
      {"unknown path with a body", "POST", "/nope", "abc", 404, "Not Found", {}},
  };
  for (const auto& c : cases) {
    HttpRequest request = get(server.url(c.target));
    request.method = c.method;
    request.body = c.body;
    request.headers.add("X-Test", "yes");
    auto response = run(runtime, client.fetch(request));
    ASSERT_TRUE(response) << c.name << ": " << response.error().text;
    EXPECT_EQ(response->status, c.status) << c.name;
    EXPECT_EQ(response->body, c.expected_body) << c.name;
    EXPECT_EQ(response->headers.get("Allow"), c.allow) << c.name;
    if (c.status != 200) {
      EXPECT_EQ(response->headers.get("Content-Type"), text_content_type) << c.name;
    }
  }
}

// Several requests on one kept-alive connection, including one whose
// refusal left nothing unread, are all answered.
TEST(HttpServerRouting, ServesSeveralRequestsOnOneConnection) {
  util::Runtime runtime(2, 2);
  TestServer server(runtime, routes());
  RawConnection connection(server.port());
  ASSERT_TRUE(connection.connected());
  connection.send("GET /status HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(connection.read_reply().find("200 OK"), std::string::npos);
  connection.send("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(connection.read_reply().find("404 Not Found"), std::string::npos);
  // Pipelined: both requests sent before either answer is read.
  connection.send(
      "POST /set_state HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhiGET /status HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(connection.read_reply().find("[hi]"), std::string::npos);
  EXPECT_NE(connection.read_reply().find("GET /status"), std::string::npos);
  // Replies to HEAD carry the length a GET would get, but no body.
  connection.send("HEAD /status HTTP/1.1\r\nHost: x\r\n\r\nHEAD /nope HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(connection.read_reply(false).find("Content-Length: 29\r\n"), std::string::npos);
  EXPECT_NE(connection.read_reply(false).find("404 Not Found"), std::string::npos);
  connection.send("GET /status HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(connection.read_reply().ends_with("\r\n\r\nGET /status ? [] - 127.0.0.1"));
}

// What no client library would send gets a plain refusal and a closed connection.
TEST(HttpServerRouting, RefusesMalformedRequests) {
  util::Runtime runtime(2, 2);
  ServerLimits limits;
  limits.header_limit = 1024;
  TestServer server(runtime, routes(), limits);
  struct Case {
    const char* name;
    std::string bytes;
    const char* status_line;
  };
  const Case cases[] = {
      {"garbage request line", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad header line", "GET /status HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"head over the limit", "GET /status HTTP/1.1\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"bad chunk size", "POST /set_state HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", ""},
  };
  for (const auto& c : cases) {
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.connected()) << c.name;
    connection.send(c.bytes);
    std::string reply = connection.read_reply();
    if (*c.status_line) {
      EXPECT_TRUE(reply.starts_with(c.status_line)) << c.name << ": " << reply;
    } else {
      EXPECT_TRUE(reply.empty() || reply.starts_with("HTTP/1.1 400")) << c.name << ": " << reply;
    }
    EXPECT_TRUE(connection.closed_by_peer()) << c.name;
  }
}

// A head that reaches the server in several pieces is read on as they come,
// and refused once what has come exceeds the limit without ending.
TEST(HttpServerRouting, ReadsAHeadThatArrivesInPieces) {
  util::Runtime runtime(2, 2);
  ServerLimits limits;
  limits.header_limit = 1024;
  TestServer server(runtime, routes(), limits);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    const char* status_line;
    bool closed;
  };
  const Case cases[] = {
      {"request line split", {"GET /sta", "tus HTTP/1.1\r\nHost: x\r\n\r\n"}, "HTTP/1.1 200 OK", false},
      {"blank line split", {"GET /status HTTP/1.1\r\nHost: x\r\n", "\r", "\n"}, "HTTP/1.1 200 OK", false},
      {"over the limit in pieces",
       {"GET /status HTTP/1.1\r\nX-Big: " + std::string(700, 'a'), std::string(700, 'a')},
       "HTTP/1.1 431 Request Header Fields Too Large",
       true},
  };
  for (const auto& c : cases) {
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.connected()) << c.name;
    for (const auto& piece : c.pieces) {
      connection.send(piece);
      // Lets the server read each piece on its own.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string reply = connection.read_reply();
    EXPECT_TRUE(reply.starts_with(c.status_line)) << c.name << ": " << reply;
    if (c.closed) {
      EXPECT_TRUE(connection.closed_by_peer()) << c.name;
    }
  }
}

// A half-sent head is dropped once the header time-out passes, a kept-alive
// connection once it idles past the idle time-out, a half-sent body once the
// body time-out passes, and a reply that its client stops reading once one
// write has taken longer than the write time-out.
TEST(HttpServerRouting, ClosesSlowAndIdleConnections) {
  util::Runtime runtime(2, 2);
  ServerLimits limits;
  // Long enough that a busy machine still reads the whole head of the case
  // that sends one before the header time-out.
  limits.header_timeout = std::chrono::milliseconds(1000);
  limits.idle_timeout = std::chrono::milliseconds(1000);
  limits.body_timeout = std::chrono::milliseconds(1000);
  limits.write_timeout = std::chrono::milliseconds(1000);
  // More than the loopback's socket buffers hold, so that its write waits for the reader.
  const std::size_t large = 64 * 1024 * 1024;
  Router router = routes();
  router.add(http::verb::get, "/large", [large](Request) -> asio::awaitable<Response> {
    co_return text_reply(http::status::ok, std::string(large, 'x'));
  });
  TestServer server(runtime, std::move(router), limits);
  struct Case {
    const char* name;
    const char* bytes;
    bool answered;
    bool reads_late;  // reads nothing until the write time-out has passed
  };
  const Case cases[] = {
      {"nothing sent", "", false, false},
      {"half a head", "GET /status HTTP/1.1\r\nHost:", false, false},
      {"idle after a reply", "GET /status HTTP/1.1\r\nHost: x\r\n\r\n", true, false},
      {"half a body", "POST /set_state HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", false, false},
      {"a reply nobody reads", "GET /large HTTP/1.1\r\nHost: x\r\n\r\n", false, true},
  };
  for (const auto& c : cases) {
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.connected()) << c.name;
    connection.send(c.bytes);
    if (c.answered) {
      EXPECT_NE(connection.read_reply().find("200 OK"), std::string::npos) << c.name;
    }
    // The write time-out runs from the reply's first byte: a loaded machine
    // may take seconds to make 64 MiB of reply before it writes any of it.
    if (c.reads_late) {
      ASSERT_TRUE(connection.wait_readable()) << c.name;
      std::this_thread::sleep_for(3 * limits.write_timeout);
    }
    std::size_t drained = 0;
    EXPECT_TRUE(connection.closed_by_peer(&drained)) << c.name;
    if (c.reads_late) {
      EXPECT_LT(drained, large) << c.name << ": the whole reply arrived";
    } else {
      EXPECT_EQ(drained, 0u) << c.name;
    }
  }
}

// A failing handler costs its request a 500, not the server.
TEST(HttpServerRouting, AnswersAFailingHandlerWith500) {
  util::Runtime runtime(2, 2);
  Router router;
  router.add(http::verb::get, "/throws", [](Request) -> asio::awaitable<Response> {
    throw std::runtime_error("broken handler");
    co_return Response{};
  });
  router.add(http::verb::get, "/status", echo);
  TestServer server(runtime, std::move(router));
  HttpClient client(runtime);
  auto failed = run(runtime, client.fetch(get(server.url("/throws"))));
  ASSERT_TRUE(failed) << failed.error().text;
  EXPECT_EQ(failed->status, 500);
  auto next = run(runtime, client.fetch(get(server.url("/status"))));
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(next->status, 200);
}

// Headers go out in the order the handler set them: the cross-origin
// helpers' order is part of what browsers and tests see.
TEST(HttpServerRouting, SendsHeadersInTheirOrder) {
  util::Runtime runtime(2, 2);
  Router router;
  router.add(http::verb::get, "/json", [](Request) -> asio::awaitable<Response> {
    Response response = json_reply(http::status::ok, util::Json{{"b", 1}, {"a", 2}});
    add_cors_headers(response, "http://localhost:1420");
    co_return response;
  });
  router.add(http::verb::options, "/json",
             [](Request) -> asio::awaitable<Response> { co_return cors_preflight_reply("http://localhost:1420"); });
  TestServer server(runtime, std::move(router));

  struct Case {
    const char* name;
    const char* request;
    std::vector<std::string> lines;  // in this order
    const char* body;
  };
  const Case cases[] = {
      {"json with cors",
       "GET /json HTTP/1.1\r\nHost: x\r\n\r\n",
       {"Content-Type: application/json", "Vary: Origin", "Access-Control-Allow-Origin: http://localhost:1420"},
       "{\"a\":2,\"b\":1}"},
      {"preflight",
       "OPTIONS /json HTTP/1.1\r\nHost: x\r\n\r\n",
       {"Vary: Origin", "Access-Control-Allow-Origin: http://localhost:1420",
        "Access-Control-Allow-Methods: GET, POST, OPTIONS", "Access-Control-Allow-Headers: Content-Type",
        "Content-Length: 0"},
       ""},
  };
  for (const auto& c : cases) {
    RawConnection connection(server.port());
    connection.send(c.request);
    std::string reply = connection.read_reply();
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << c.name << ": " << reply;
    std::size_t at = 0;
    for (const auto& line : c.lines) {
      auto found = reply.find("\r\n" + line + "\r\n", at);
      ASSERT_NE(found, std::string::npos) << c.name << ": " << line << " missing or out of order in\n" << reply;
      at = found + 1;
    }
    EXPECT_TRUE(reply.ends_with(std::string("\r\n\r\n") + c.body)) << c.name << ": " << reply;
  }
}

// A value a handler echoed into a header cannot add headers of its own.
TEST(HttpServerRouting, DropsHeaderValuesWithLineBreaks) {
  util::Runtime runtime(2, 2);
  Router router;
  router.add(http::verb::get, "/echo", [](Request request) -> asio::awaitable<Response> {
    Response response = text_reply(http::status::ok, "body");
    response.headers.set("X-Echo", std::string(request.query) + "\r\nSet-Cookie: stolen=1");
    response.headers.set("X-Kept", "yes");
    co_return response;
  });
  TestServer server(runtime, std::move(router));
  RawConnection connection(server.port());
  connection.send("GET /echo?x HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string reply = connection.read_reply();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_EQ(reply.find("Set-Cookie"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("X-Echo"), std::string::npos) << reply;
  EXPECT_NE(reply.find("X-Kept: yes\r\n"), std::string::npos) << reply;
}

// A status that carries no body goes out without the body a handler gave it,
// and the connection serves on (Beast's framing refused such a reply, and the
// connection ended without an answer).
TEST(HttpServerRouting, DropsTheBodyOfAStatusThatCarriesNone) {
  util::Runtime runtime(2, 2);
  Router router;
  router.add(http::verb::get, "/empty", [](Request) -> asio::awaitable<Response> {
    co_return text_reply(http::status::no_content, "not for sending");
  });
  router.add(http::verb::get, "/status", echo);
  TestServer server(runtime, std::move(router));
  RawConnection connection(server.port());
  connection.send("GET /empty HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string reply = connection.read_reply();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 204 No Content\r\n")) << reply;
  EXPECT_NE(reply.find("\r\nContent-Length: 0\r\n"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("not for sending"), std::string::npos) << reply;
  connection.send("GET /status HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(connection.read_reply().find("GET /status"), std::string::npos);
}
