// The listener of the page-facing fakes (cloud, push service, object storage,
// the agent service's page API): the application's own server (src/net) on
// a thread of its own, with routes that may hold path parameters
// ("/api/chats/{}", "/oss/*"), a fallback, and paths upgraded to a WebSocket,
// since the peers the pages talk to put ids and object keys in their paths
// and the push service is a WebSocket.
//
// Runs on one thread, so the handlers of one site never run at the same
// time; state that tests read from their own thread still needs a lock.
#pragma once

#include "net/http_server.hpp"  // first: brings Boost.Asio in the order it needs

#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/router.hpp"

namespace kestro::fakes {

using net::WebSocket;
using net::match_path;
using net::url_decode;

// The request and what the route's pattern took ("{}" segments, the rest for a final "*").
using SiteHandler = std::function<asio::awaitable<net::Response>(net::Request, std::vector<std::string>)>;
// Runs once the WebSocket is accepted.
using SocketHandler = std::function<asio::awaitable<void>(net::Request, std::shared_ptr<WebSocket>)>;

class FakeSite {
 public:
  FakeSite();
  ~FakeSite();  // stops
  FakeSite(const FakeSite&) = delete;
  FakeSite& operator=(const FakeSite&) = delete;

  // Routes are tried in the order added; add them before start().
  void add(net::http::verb method, std::string pattern, SiteHandler handler);
  // Serves every method of paths that no route names (404 otherwise).
  void fallback(SiteHandler handler);
  // An upgrade request on `path` that `admit` refuses is answered 403 and not upgraded.
  void add_socket(std::string path, std::function<bool(const net::Request&)> admit, SocketHandler handler);

  // Largest request body read (object uploads are larger than JSON calls).
  void body_limit(std::uint64_t bytes) { limits_.body_limit = bytes; }

  // Binds `host`:`port` (0: a free port) and serves on a thread of its own.
  std::expected<void, std::string> start(const std::string& host = "127.0.0.1", std::uint16_t port = 0);
  // Ends the site, its sockets and streams that never end on their own included.
  void stop();
  // Returns once the site stops serving (for a fake that is a process).
  void wait();

  std::uint16_t port() const { return server_ ? server_->local_port() : 0; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  net::Router router_;
  net::ServerLimits limits_;
  std::unique_ptr<net::HttpServer> server_;
  std::promise<void> serving_;  // kept once serve() has returned
  std::future<void> served_;
  std::thread thread_;
};

// Waits `ms` milliseconds on the current coroutine's executor.
asio::awaitable<void> pause_for(std::chrono::milliseconds ms);

// The value of `name` in a query text ("a=1&b=2"), decoded; empty when absent.
std::string query_value(std::string_view query, std::string_view name);

}  // namespace kestro::fakes
