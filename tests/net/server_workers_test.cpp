// How the one server spreads its connections over the run time's workers:
// each connection lives on one worker's io_context, handed round in turn.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/replies.hpp"
#include "net_test_support.hpp"

using namespace kestro;
using namespace kestro::net;
using namespace kestro::net::testing;

namespace {

// Answers with the body "<thread>": which thread ran the handler.
Router thread_routes() {
  Router router;
  router.add(http::verb::get, "/thread", [](Request) -> asio::awaitable<Response> {
    co_return text_reply(http::status::ok, std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  });
  return router;
}

}  // namespace

// Connections opened one after another land on the workers in turn, and
// every request of a kept-alive connection is served on its connection's
// worker; the test's own thread serves none.
TEST(ServerWorkers, ConnectionsAreHandedRoundTheWorkersAndStayOnTheirs) {
  struct Case {
    unsigned workers;
    int connections;
    std::size_t threads;  // how many workers serve them
  };
  const Case cases[] = {{1, 3, 1}, {2, 4, 2}, {3, 2, 2}, {4, 4, 4}, {4, 9, 4}};
  const std::string own = std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.workers << " workers, " << c.connections << " connections");
    util::Runtime runtime(c.workers, 1);
    TestServer server(runtime, thread_routes());
    std::vector<std::unique_ptr<RawConnection>> connections;
    std::vector<std::string> served_on;
    for (int i = 0; i < c.connections; ++i) {
      connections.push_back(std::make_unique<RawConnection>(server.port()));
      ASSERT_TRUE(connections.back()->connected());
      // The first reply means this connection has been accepted and handed on
      // before the next one is opened.
      connections.back()->send("GET /thread HTTP/1.1\r\nHost: x\r\n\r\n");
      served_on.push_back(body_of(connections.back()->read_reply()));
      ASSERT_FALSE(served_on.back().empty());
    }
    // More requests on each connection, the connections taking turns.
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < c.connections; ++i) {
        connections[i]->send("GET /thread HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(body_of(connections[i]->read_reply()), served_on[i]) << "connection " << i << ", round " << round;
      }
    }
    const std::set<std::string> threads(served_on.begin(), served_on.end());
    EXPECT_EQ(threads.size(), c.threads);
    EXPECT_EQ(threads.count(own), 0u);
    for (int i = 0; i + static_cast<int>(c.workers) < c.connections; ++i) {
      EXPECT_EQ(served_on[i], served_on[i + c.workers]) << "connection " << i << " and the one a round later";
    }
  }
}
