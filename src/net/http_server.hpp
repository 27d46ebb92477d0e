// The application's HTTP server: one coroutine per connection on the
// caller's executors (no threads of its own), routes from a Router, limits in
// one place. Given the run time's worker executors, it hands its connections
// round them, so that each connection lives on one worker's io_context and the
// workers do not contend for one scheduler; handlers that share state across
// connections reach it through strands or util::AsyncMutex. An io_context may
// also be run by several threads: a connection's coroutine does one thing at a
// time and needs no strand, and a streamed reply, whose producer and client
// watcher run side by side, gets a strand of its own.
//
//   Router router;
//   router.add(http::verb::get, "/status", status_handler);
//   HttpServer server(runtime.worker_executors(), std::move(router));
//   KESTRO_CO_TRY_VOID(server.bind("127.0.0.1", 19000));
//   co_return co_await server.serve();
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_message.hpp"
#include "net/router.hpp"

namespace kestro::net {

struct ServerLimits {
  // Largest request body read; a larger one gets 413 (replies.hpp) and is not read.
  std::uint64_t body_limit = 2 * 1024 * 1024;
  // Largest request head (request line and headers); a larger one gets 431.
  std::uint32_t header_limit = 64 * 1024;
  // From the first byte of a request (or the accept) to the end of its head.
  std::chrono::milliseconds header_timeout{30'000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{60'000};
  // Reading a request body, and each write of a reply or of one streamed piece.
  std::chrono::milliseconds body_timeout{60'000};
  std::chrono::milliseconds write_timeout{60'000};
  // After a refusal that leaves the request body unread, how long the rest of
  // it is drained (and dropped) before closing, so that the client reads the
  // refusal instead of a connection reset.
  std::chrono::milliseconds linger_timeout{2'000};
  // Pause after a failed accept (out of descriptors, say) before the next one.
  std::chrono::milliseconds accept_retry_pause{100};
  // While accepting keeps failing, at most one log line per this long.
  std::chrono::milliseconds accept_failure_log_interval{10'000};
};

// Binds a listener to address:port and closes it again: whether the port is free.
std::expected<void, std::string> probe_bind(std::string_view address, std::uint16_t port);

class HttpServer {
 public:
  // Listens and serves on one executor.
  HttpServer(asio::any_io_executor executor, Router router, ServerLimits limits = {});
  // Listens on the first executor and hands connections round all of them.
  HttpServer(std::vector<asio::any_io_executor> executors, Router router, ServerLimits limits = {});
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Adds a listener on a numeric address ("127.0.0.1", "::1", "0.0.0.0").
  // Port 0 picks a free port; bind a second address to local_port() to serve
  // both on one port. The error is the system's text ("Address already in use").
  // The port is never shared with another listener.
  std::expected<void, std::string> bind(std::string_view address, std::uint16_t port);

  // Port of the first listener; 0 before any bind.
  std::uint16_t local_port() const;
  std::vector<tcp::endpoint> local_endpoints() const;

  // Accepts and serves until stop(). Fails at once when nothing is bound.
  // A failed accept (whatever failed: the accept, or making the socket for
  // it) is retried after a pause and does not end serving; the first of a
  // run is logged, then the count now and then, and the recovery.
  asio::awaitable<std::expected<void, std::string>> serve();

  // Closes the listeners and every open connection; a streaming reply's
  // producer learns it through its writer. Safe from any thread; returns
  // without waiting: serve() then returns.
  void stop();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace kestro::net
