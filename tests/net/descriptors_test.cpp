// No descriptor of the server or the client outlives an exec: a restart in
// place, or a helper that a library starts with every descriptor inherited,
// must not take our listeners or connections with it.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "net/replies.hpp"
#include "net_test_support.hpp"
#include "util/descriptors.hpp"

using namespace kestro;
using namespace kestro::net;
using namespace kestro::net::testing;

namespace {

// What the test program was given when it started (by ctest, a shell, a
// build tool): not ours to judge.
std::set<int> descriptors_at_start() {
  std::set<int> fds;
  if (auto open = util::inheritable_descriptors())
    for (const auto& d : *open) fds.insert(d.fd);
  return fds;
}
const std::set<int> inherited_at_start = descriptors_at_start();

// Every descriptor of ours that an exec now would hand on, with what it is.
std::string handed_on() {
  auto open = util::inheritable_descriptors();
  if (!open) return "cannot list the descriptors: " + open.error();
  std::string out;
  for (const auto& d : *open)
    if (!inherited_at_start.contains(d.fd)) out += std::to_string(d.fd) + " -> " + d.target + "\n";
  return out;
}

}  // namespace

// Listeners on both loopback addresses, a connection accepted and held open
// while its handler waits, the client's connection and its transfer loop:
// all of them are close-on-exec while they are open.
TEST(Descriptors, NoListenerConnectionOrTransferSurvivesAnExec) {
  util::Runtime runtime(2, 2);
  HttpClient client(runtime);
  Gate gate;
  Signal held;
  std::string seen_while_held;
  Router router;
  router.add(http::verb::get, "/hold", [&](Request) -> asio::awaitable<Response> {
    seen_while_held = handed_on();
    held.set();
    co_await gate.pass();
    co_return text_reply(http::status::ok, "done");
  });
  HttpServer server(runtime.executor(), std::move(router));
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  const bool ipv6 = static_cast<bool>(server.bind("::1", server.local_port()));
  auto serving = asio::co_spawn(runtime.io(), server.serve(), asio::use_future);

  // By name too, so the resolver takes part.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    held = Signal();
    gate = Gate();
    auto response = asio::co_spawn(
        runtime.io(), client.fetch(get("http://" + host + ":" + std::to_string(server.local_port()) + "/hold")),
        asio::use_future);
    ASSERT_TRUE(held.wait()) << host;
    EXPECT_EQ(seen_while_held, "") << host << (ipv6 ? " (IPv4 and IPv6 listeners)" : " (IPv4 listener)");
    gate.open();
    auto answered = response.get();
    ASSERT_TRUE(answered) << host << ": " << answered.error().text;
    EXPECT_EQ(answered->body, "done");
  }
  server.stop();
  EXPECT_TRUE(serving.get());
  EXPECT_EQ(handed_on(), "");
}
