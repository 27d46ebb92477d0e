/*
 * Wraps the router and HTTP server in a fixture with its own thread. Handlers run on that thread
 * while tests read the request log from theirs, so the log is guarded by a mutex. Routes go in
 * first, then start() binds and launches the loop.
 */
#include "fakes/fake_http_server.hpp"

#include <spdlog/spdlog.h>

namespace kestro::fakes {

FakeHttpServer::FakeHttpServer() = default;

FakeHttpServer::~FakeHttpServer() { stop(); }

void FakeHttpServer::add(net::http::verb method, std::string path, net::Handler handler) {
  // Recorded before the handler runs, so a request whose reply is still pending is already
  // counted.
  router_.add(method, std::move(path), [this, handler = std::move(handler)](net::Request request) {
    record(request);
    return handler(std::move(request));
  });
}

std::expected<void, std::string> FakeHttpServer::start(std::uint16_t port) {
  server_ = std::make_unique<net::HttpServer>(io_.get_executor(), router_);
  // Binding happens on the caller's thread, so the port is known and a failure is reported before
  // the loop's thread exists.
  if (auto bound = server_->bind("127.0.0.1", port); !bound) return bound;
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        if (auto served = co_await server_->serve(); !served) spdlog::error("fake server: {}", served.error());
      },
      asio::detached);
  thread_ = std::thread([this] { io_.run(); });
  return {};
}

// May be called again, or without a start: each step checks for something to end. The server is
// destroyed after the join, because the loop's coroutine uses it.
void FakeHttpServer::stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

std::uint16_t FakeHttpServer::port() const { return server_ ? server_->local_port() : 0; }

std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lk(mutex_);
  return requests_;
}

std::size_t FakeHttpServer::count(std::string_view path) const {
  std::lock_guard lk(mutex_);
  std::size_t n = 0;
  for (const auto& r : requests_)
    if (r.target == path) ++n;
  return n;
}

void FakeHttpServer::record(const net::Request& request) {
  std::lock_guard lk(mutex_);
  requests_.push_back({request.method, request.target, request.body, std::string(request.header("Range").value_or(""))});
}

}  // namespace kestro::fakes
