#include <gtest/gtest.h>

#include "net/replies.hpp"
#include "net_test_support.hpp"

using namespace kestro;
using namespace kestro::net;
using namespace kestro::net::testing;

namespace {

constexpr std::size_t body_limit = 1000;

asio::awaitable<Response> count_body(Request request) {
  co_return text_reply(http::status::ok, std::to_string(request.body.size()));
}

std::string chunked(std::size_t total) {
  std::string body;
  for (std::size_t sent = 0; sent < total; sent += 100) body += "64\r\n" + std::string(100, 'x') + "\r\n";
  return body + "0\r\n\r\n";
}

}  // namespace

// A body up to the limit is read whole; one byte more is refused with 413,
// declared or chunked.
TEST(HttpServerBodyLimit, ReadsUpToTheLimitAndRefusesMore) {
  util::Runtime runtime(2, 2);
  Router router;
  router.add(http::verb::post, "/upload", count_body);
  ServerLimits limits;
  limits.body_limit = body_limit;
  TestServer server(runtime, std::move(router), limits);

  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
    std::string body;
  };
  const std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\n";
  const Case cases[] = {
      {"declared, at the limit", head + "Content-Length: 1000\r\n\r\n" + std::string(body_limit, 'x'), "200 OK", "1000"},
      {"declared, one more", head + "Content-Length: 1001\r\n\r\n" + std::string(body_limit + 1, 'x'),
       "413 Payload Too Large", std::string(body_too_large_text)},
      {"chunked, at the limit", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(body_limit), "200 OK", "1000"},
      {"chunked, over", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(body_limit + 100), "413 Payload Too Large",
       std::string(body_too_large_text)},
  };
  for (const auto& c : cases) {
    RawConnection connection(server.port());
    connection.send(c.request);
    std::string reply = connection.read_reply();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + c.status_line)) << c.name << ": " << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.body)) << c.name << ": " << reply;
  }
}

// The refusal comes as soon as the head announces too much: the client gets
// it while most of its body is still unsent, and the connection then closes.
TEST(HttpServerBodyLimit, RefusesBeforeReadingTheBody) {
  util::Runtime runtime(2, 2);
  Router router;
  router.add(http::verb::post, "/upload", count_body);
  ServerLimits limits;
  limits.body_limit = body_limit;
  TestServer server(runtime, std::move(router), limits);

  RawConnection connection(server.port());
  connection.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\n" + std::string(100, 'x'));
  std::string reply = connection.read_reply();  // would time out if the server waited for the body
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with(std::string(body_too_large_text))) << reply;
  EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
  EXPECT_TRUE(connection.closed_by_peer());
}

// A real client uploading too much reads the refusal rather than a reset.
TEST(HttpServerBodyLimit, ClientReadsTheRefusalOfALargeUpload) {
  util::Runtime runtime(2, 2);
  Router router;
  router.add(http::verb::post, "/upload", count_body);
  ServerLimits limits;
  limits.body_limit = body_limit;
  TestServer server(runtime, std::move(router), limits);
  HttpClient client(runtime);
  HttpRequest request = get(server.url("/upload"));
  request.method = "POST";
  request.body = std::string(8 * 1024 * 1024, 'x');
  auto response = run(runtime, client.fetch(request));
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status, 413);
  EXPECT_EQ(response->body, body_too_large_text);
}
