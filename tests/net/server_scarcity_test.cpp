// Without a free descriptor the server goes on: a failed accept, or a socket
// for a worker that cannot be made, is retried after a pause, logged once
// however often it repeats, and accepting resumes, with a line, once
// descriptors are back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/replies.hpp"
#include "net_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/scarcity.hpp"

using namespace kestro;
using namespace kestro::net;
using kestro::net::testing::body_of;
using kestro::net::testing::RawConnection;

namespace {

// An io_context run by a thread of its own. It makes its reactor, which takes
// descriptors, only when first asked for a socket or a timer.
class ContextThread {
 public:
  ContextThread() : guard_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
  ~ContextThread() {
    guard_.reset();
    context_.stop();
    thread_.join();
  }
  asio::any_io_executor executor() { return context_.get_executor(); }

 private:
  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

Router ping_routes() {
  Router router;
  router.add(http::verb::get, "/ping",
             [](Request) -> asio::awaitable<Response> { co_return text_reply(http::status::ok, "pong"); });
  return router;
}

// Waits until `ready` holds; false after a generous guard time, so that a
// fault fails the test instead of hanging it.
template <class Ready>
bool eventually(Ready ready) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

constexpr std::string_view ping = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

}  // namespace

TEST(ServerScarcity, AcceptingWithoutDescriptorsIsRetriedAndLoggedOnce) {
  struct Case {
    const char* name;
    // Connections are handed round the listener's context and a second one
    // whose reactor does not exist yet: its first socket needs descriptors.
    bool fresh_worker;
    // What the first failure may say: the reactor fails at whichever of its
    // descriptors finds none free.
    std::vector<std::string> failures;
  };
  const Case cases[] = {
      {"no descriptor for the connection", false, {"Too many open files"}},
      {"no descriptor for a worker's first socket",
       true,
       {"eventfd_select_interrupter: Too many open files", "epoll: Too many open files"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kestro::testing::LogCapture log;
    ContextThread listening, fresh;
    std::vector<asio::any_io_executor> executors{listening.executor()};
    if (c.fresh_worker) executors.push_back(fresh.executor());
    ServerLimits limits;
    limits.accept_retry_pause = std::chrono::milliseconds(1);
    // No line between the first failure and the recovery, however many come.
    limits.accept_failure_log_interval = std::chrono::hours(1);
    HttpServer server(executors, ping_routes(), limits);
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    const std::string port = std::to_string(server.local_port());
    auto serving = asio::co_spawn(listening.executor(), server.serve(), asio::use_future);

    RawConnection first, second;  // their sockets made while descriptors are free
    {
      kestro::testing::DescriptorHog hog(c.fresh_worker ? 1 : 0);
      // Taken with the one descriptor left: the next round makes a socket
      // for the fresh worker.
      if (c.fresh_worker) {
        ASSERT_TRUE(first.connect(server.local_port()));
      }
      ASSERT_TRUE(second.connect(server.local_port()));
      ASSERT_TRUE(eventually([&] { return !log.lines("http server: accept").empty(); }))
          << "no failed accept logged while no descriptor is free";
    }

    second.send(ping);
    EXPECT_EQ(body_of(second.read_reply()), "pong");
    if (c.fresh_worker) {
      first.send(ping);
      EXPECT_EQ(body_of(first.read_reply()), "pong");
    }
    server.stop();
    ASSERT_EQ(serving.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "serve() goes on after stop()";
    EXPECT_TRUE(serving.get());

    const auto lines = log.lines("http server: accept");
    ASSERT_EQ(lines.size(), 2u) << joined(lines);
    const std::string listener = "127.0.0.1:" + port;
    const auto said = [&](const std::string& failure) {
      return lines[0] == "W http server: accepting a connection on " + listener + " failed: " + failure + "; retrying";
    };
    EXPECT_TRUE(std::any_of(c.failures.begin(), c.failures.end(), said)) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("I http server: accepting connections on " + listener + " works again, after "))
        << lines[1];
  }
}

// A free descriptor is taken by the connection that came; that none is left
// for the next one is no failure while no next one waits (Linux's accept
// finds no descriptor even with nothing to take).
TEST(ServerScarcity, NoFailureIsToldWhileNoConnectionWaits) {
  kestro::testing::LogCapture log;
  ContextThread listening;
  HttpServer server({listening.executor()}, ping_routes(), ServerLimits{});
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  auto serving = asio::co_spawn(listening.executor(), server.serve(), asio::use_future);

  RawConnection only;
  {
    kestro::testing::DescriptorHog hog(1);  // the one left is for `only`
    ASSERT_TRUE(only.connect(server.local_port()));
    only.send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");  // kept open: its descriptor stays taken
    EXPECT_EQ(body_of(only.read_reply()), "pong");
    EXPECT_EQ(joined(log.lines("http server: accept")), "");
  }
  server.stop();
  ASSERT_EQ(serving.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(serving.get());
}
