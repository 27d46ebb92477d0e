// The listener of the page-facing fakes (cloud, push service, object storage,
// the agent service's page API). It speaks the request and reply types of
// src/net, so handlers and reply helpers are those of the application's own
// server, but routes may hold path parameters ("/api/chats/{}", "/oss/*") and
// a path may be upgraded to a WebSocket: the peers the pages talk to put ids
// and object keys in their paths, and the push service is a WebSocket, which
// the application's exact-path server has no use for and does not offer.
//
// Runs on one thread of its own, so the handlers of one site never run at the
// same time; state that tests read from their own thread still needs a lock.
#pragma once

#include "util/asio.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/http_message.hpp"

namespace kestro::fakes {

using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// The request and the path segments that stood for "{}" (and, for a trailing
// "*", the rest of the path).
using SiteHandler = std::function<asio::awaitable<net::Response>(net::Request, std::vector<std::string>)>;
// Runs once the WebSocket is accepted, and owns it until it returns.
using SocketHandler = std::function<asio::awaitable<void>(net::Request, std::shared_ptr<WebSocket>)>;

// Whether `path` fits `pattern`; fills `params`. Segments are split at "/";
// "{}" takes one non-empty segment, a final "*" the (possibly empty) rest.
bool match_path(std::string_view pattern, std::string_view path, std::vector<std::string>& params);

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
  void body_limit(std::uint64_t bytes) { body_limit_ = bytes; }

  // Binds `host`:`port` (0: a free port) and serves on a thread of its own.
  std::expected<void, std::string> start(const std::string& host = "127.0.0.1", std::uint16_t port = 0);
  void stop();
  // Returns once the site stops serving (for a fake that is a process).
  void wait();

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  asio::io_context& io() { return io_; }

  struct Route {
    net::http::verb method;
    std::string pattern;
    SiteHandler handler;
  };

 private:
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> session(net::tcp::socket socket);

  asio::io_context io_;
  std::unique_ptr<net::tcp::acceptor> acceptor_;
  std::vector<Route> routes_;
  SiteHandler fallback_;
  struct Socket {
    std::string path;
    std::function<bool(const net::Request&)> admit;
    SocketHandler handler;
  };
  std::vector<Socket> sockets_;
  std::uint64_t body_limit_ = 64ull * 1024 * 1024;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Waits `ms` milliseconds on the current coroutine's executor.
asio::awaitable<void> pause_for(std::chrono::milliseconds ms);

// Percent-decoding of a path segment or query value ("+" stays itself unless `plus_space`).
std::string url_decode(std::string_view text, bool plus_space = false);
// The value of `name` in a query text ("a=1&b=2"), decoded; empty when absent.
std::string query_value(std::string_view query, std::string_view name);

}  // namespace kestro::fakes
