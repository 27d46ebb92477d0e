/*
 * Runs servers on real loopback sockets to check which addresses they can listen on and what a
 * refused address reports. The handler replies with the peer's address, so a response body shows
 * which address family carried the request. Binding comes before serving: serve() reports an error
 * when no address is bound.
 */
#include <gtest/gtest.h>

#include "net/replies.hpp"
#include "net_test_support.hpp"

using namespace kestro;
using namespace kestro::net;
using namespace kestro::net::testing;

namespace {

Router pong_routes() {
  Router router;
  router.add(http::verb::get, "/ping", [](Request request) -> asio::awaitable<Response> {
    co_return text_reply(http::status::ok, request.remote.address().to_string());
  });
  return router;
}

}  // namespace

// One server can listen on both loopback addresses under one port.
TEST(HttpServerBind, ServesIpv4AndIpv6LoopbackOnOnePort) {
  util::Runtime runtime(2, 2);
  HttpClient client(runtime);
  HttpServer server(runtime.executor(), pong_routes());
  // Port 0 lets the system choose, so the number is known only after this bind; the IPv6 bind then
  // reuses it.
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  const std::uint16_t port = server.local_port();
  ASSERT_NE(port, 0);
  auto second = server.bind("::1", port);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(server.local_endpoints().size(), 2u);
  // Runs on the runtime's threads while this thread makes requests; the future keeps serve()'s
  // result for the end.
  auto serving = asio::co_spawn(runtime.io(), server.serve(), asio::use_future);

  struct Case {
    const char* name;
    std::string url;
    const char* remote;
  };
  const Case cases[] = {
      {"IPv4", "http://127.0.0.1:" + std::to_string(port) + "/ping", "127.0.0.1"},
      {"IPv6", "http://[::1]:" + std::to_string(port) + "/ping", "::1"},
  };
  for (const auto& c : cases) {
    auto response = run(runtime, client.fetch(get(c.url)));
    ASSERT_TRUE(response) << c.name << ": " << response.error().text;
    EXPECT_EQ(response->body, c.remote) << c.name;
  }
  // Must precede get(), which blocks until serve() finishes.
  server.stop();
  auto served = serving.get();
  EXPECT_TRUE(served) << served.error();
}

// A port that is taken stays taken, with the system's reason, whoever holds
// it; the caller can retry and log that text.
TEST(HttpServerBind, ReportsWhyABindFails) {
  util::Runtime runtime(2, 2);
  TestServer holder(runtime, pong_routes());
  HttpServer server(runtime.executor(), pong_routes());

  struct Case {
    const char* name;
    std::string address;
    std::uint16_t port;
    std::string error;
  };
  const Case cases[] = {
      {"port held by a listener", "127.0.0.1", holder.port(), "Address already in use"},
      {"not an address", "localhost", 0, "Invalid argument"},
      {"not a local address", "192.0.2.1", 0, "Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    auto bound = server.bind(c.address, c.port);
    ASSERT_FALSE(bound) << c.name;
    EXPECT_EQ(bound.error(), c.error) << c.name;
    // The probe must fail with the same text as a real bind.
    auto probed = probe_bind(c.address, c.port);
    ASSERT_FALSE(probed) << c.name;
    EXPECT_EQ(probed.error(), c.error) << c.name;
  }
  EXPECT_TRUE(probe_bind("127.0.0.1", unused_port()));

  // The same server went through every failed bind above, so this also shows that none of them
  // left an address behind.
  auto unbound = run(runtime, server.serve());
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error(), "no address is bound");
}
