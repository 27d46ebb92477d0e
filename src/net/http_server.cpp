#include "net/http_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <limits>
#include <optional>
#include <map>
#include <stdexcept>
#include <mutex>

#include "net/async_condition.hpp"
#include "net/replies.hpp"
#include "net/reply_head.hpp"
#include "net/server_connection.hpp"
#include "net/server_stream_writer.hpp"
#include "net/status_text.hpp"
#include "util/repeated_failure.hpp"

namespace kestro::net {
namespace {

namespace beast = boost::beast;
using error_code = boost::system::error_code;
using std::chrono::milliseconds;

using detail::checked;
using detail::Connection;

// Replies whose body is at most this long leave in one buffer with their
// head: one send() instead of a gather write.
constexpr std::size_t joined_body_limit = 16 * 1024;

Response plain_status_reply(http::status status) {
  auto phrase = reason_phrase(static_cast<int>(status));
  return text_reply(status, std::string(phrase.value_or("")));
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         beast::iequals(beast::string_view(a.data(), a.size()), beast::string_view(b.data(), b.size()));
}

std::string describe(const tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// The completion of a task nobody awaits: an exception that ends it is logged.
auto log_failure(const char* what_failed) {
  return [what_failed](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      spdlog::error("{}: {}", what_failed, ex.what());
    } catch (...) {
      spdlog::error("{}", what_failed);
    }
  };
}

// Asio opens and accepts without close-on-exec; a listener or connection of
// ours that an exec hands on (a restart in place, a helper process started
// with every descriptor inherited) would keep our port taken. Both are made
// close-on-exec from the start, so no exec on another thread gets between.
void open_listener(tcp::acceptor& acceptor, const tcp& protocol, error_code& ec) {
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec = error_code(errno, boost::system::system_category());
    return;
  }
  acceptor.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

// Waits until a connection is waiting to be taken. Linux's accept4 reserves
// a descriptor before it looks at the queue, so without a free one it fails
// even when no connection waits; asking the listener first keeps such a
// failure for a connection that is really there.
asio::awaitable<error_code> connection_waiting(tcp::acceptor& acceptor) {
  for (;;) {
    pollfd listener{acceptor.native_handle(), POLLIN, 0};
    const int ready = ::poll(&listener, 1, 0);
    if (ready > 0) co_return error_code{};
    if (ready < 0 && errno != EINTR) co_return error_code(errno, boost::system::system_category());
    if (ready < 0) continue;
    error_code ec;
    co_await acceptor.async_wait(tcp::acceptor::wait_read, checked(ec));
    if (ec) co_return ec;
  }
}

// Takes the waiting connection with accept4. `would_block` when it went
// away before it was taken.
error_code take_connection(tcp::acceptor& acceptor, const tcp& protocol, tcp::socket& socket) {
  for (;;) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      error_code ec;
      socket.assign(protocol, fd, ec);
      if (ec) ::close(fd);
      return ec;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) return asio::error::would_block;
    return error_code(err, boost::system::system_category());
  }
}

}  // namespace

struct HttpServer::Core : std::enable_shared_from_this<HttpServer::Core> {
  Core(std::vector<asio::any_io_executor> ex, Router r, ServerLimits l)
      : executor(ex.front()), connection_executors(std::move(ex)), router(std::move(r)), limits(l) {}

  asio::any_io_executor executor;  // the listeners'
  // Connections are handed round these, one after the other.
  const std::vector<asio::any_io_executor> connection_executors;
  std::atomic<std::size_t> next_executor{0};
  const Router router;
  const ServerLimits limits;

  std::mutex mutex;  // guards the members below
  std::vector<std::shared_ptr<tcp::acceptor>> listeners;
  std::vector<tcp::endpoint> endpoints;
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections;
  std::uint64_t next_connection = 0;
  bool stopped = false;
  bool serving = false;

  AsyncCondition loops;  // counts the running accept loops

  // Bytes asked of the socket per read of a request head.
  static constexpr std::size_t read_size = 4096;
  int running_loops = 0;

  const asio::any_io_executor& next_connection_executor() {
    if (connection_executors.size() == 1) return connection_executors.front();
    return connection_executors[next_executor.fetch_add(1, std::memory_order_relaxed) % connection_executors.size()];
  }

  bool is_stopped() {
    std::lock_guard lock(mutex);
    return stopped;
  }

  // Counts an accept loop out however it ends, dropped at shutdown too, so
  // that serve() returns.
  struct LoopExit {
    Core& core;
    ~LoopExit() {
      core.loops.update([this] { --core.running_loops; });
    }
  };

  asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
    auto self = shared_from_this();
    LoopExit exit{*this};
    error_code local_ec;
    const tcp::endpoint listening = acceptor->local_endpoint(local_ec);
    util::RepeatedFailure failures(limits.accept_failure_log_interval);
    for (;;) {
      // Anything a round throws is one more failed accept: making the socket
      // makes its worker's reactor, the first time, which takes a descriptor.
      std::string failure;
      try {
        error_code ec = co_await connection_waiting(*acceptor);
        if (!ec) {
          tcp::socket socket(next_connection_executor());
          ec = take_connection(*acceptor, listening.protocol(), socket);
          if (ec == asio::error::would_block) continue;
          if (!ec) {
            if (auto report = failures.succeeded())
              spdlog::info("http server: accepting connections on {} works again, after {} failed attempts",
                           describe(listening), report->count);
            start_connection(std::move(socket));
            continue;
          }
        }
        if (ec == asio::error::operation_aborted || !acceptor->is_open() || is_stopped()) break;
        failure = ec.message();
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "unknown exception";
      }
      if (is_stopped()) break;
      if (auto report = failures.failed()) {
        if (report->kind == util::RepeatedFailure::Kind::first)
          spdlog::warn("http server: accepting a connection on {} failed: {}; retrying", describe(listening), failure);
        else
          spdlog::warn("http server: accepting connections on {} still fails ({} attempts so far): {}",
                       describe(listening), report->count, failure);
      }
      asio::steady_timer pause(co_await asio::this_coro::executor, limits.accept_retry_pause);
      error_code ec;
      co_await pause.async_wait(checked(ec));
    }
  }

  void start_connection(tcp::socket socket) {
    error_code ec;
    tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) {
      spdlog::debug("http server: connection gone before it was served: {}", ec.message());
      return;
    }
    // Lets a reply be sent at once when the socket takes it (Connection::send).
    socket.non_blocking(true, ec);
    if (ec) {
      spdlog::debug("http server: connection not served: {}", ec.message());
      return;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    std::uint64_t id;
    {
      std::lock_guard lock(mutex);
      if (stopped) {
        connection->shut();
        return;
      }
      id = next_connection++;
      connections.emplace(id, connection);
    }
    asio::co_spawn(connection->socket.get_executor(), session(connection, id, remote),
                   log_failure("http server: connection task failed"));
  }

  void forget(std::uint64_t id) {
    std::lock_guard lock(mutex);
    connections.erase(id);
  }

  asio::awaitable<void> session(std::shared_ptr<Connection> connection, std::uint64_t id, tcp::endpoint remote) {
    auto self = shared_from_this();
    co_await serve_connection(connection, remote);
    forget(id);
  }

  // Closes after a reply. When the request's body was left unread, the rest
  // is drained for a while first: closing a socket with unread input resets
  // the connection, and the client could lose the reply with it.
  asio::awaitable<void> close_after_reply(Connection& connection, bool body_unread) {
    error_code ec;
    connection.socket.shutdown(tcp::socket::shutdown_send, ec);
    if (body_unread && !ec) {
      connection.run_for(limits.linger_timeout);
      std::array<char, 16 * 1024> scratch;
      for (;;) {
        co_await connection.socket.async_read_some(asio::buffer(scratch), checked(ec));
        if (ec) break;
      }
      connection.ran(ec);
    }
    connection.shut();
  }

  // `head_only` answers a HEAD request: the head a GET would get (its
  // Content-Length included), without the body.
  asio::awaitable<error_code> write_reply(Connection& connection, Response& response, unsigned version, bool keep_alive,
                                          bool head_only = false) {
    detail::drop_unsendable_headers(response.headers);
    if (!response.body.empty() && !detail::status_allows_body(response.status)) {
      spdlog::error("http server: body of a {} reply dropped: that status carries none",
                    static_cast<unsigned>(response.status));
      response.body.clear();
    }
    std::string& bytes = connection.reply_head;
    detail::write_reply_head(bytes, response.status, version, response.headers, keep_alive, response.body.size());
    error_code ec;
    if (head_only || response.body.size() <= joined_body_limit) {
      if (!head_only) bytes += response.body;
      ec = co_await connection.send(asio::buffer(bytes), limits.write_timeout);
    } else {
      const std::array<asio::const_buffer, 2> pieces{asio::buffer(bytes), asio::buffer(response.body)};
      ec = co_await connection.send(pieces, limits.write_timeout);
    }
    if (ec) spdlog::debug("http server: reply not delivered: {}", ec.message());
    co_return ec;
  }

  // An early refusal: answered without reading the body.
  asio::awaitable<bool> refuse(Connection& connection, Response response, unsigned version, bool keep_alive,
                               bool body_unread, bool head_only = false) {
    keep_alive = keep_alive && !body_unread;
    auto ec = co_await write_reply(connection, response, version, keep_alive, head_only);
    if (ec || !keep_alive) {
      co_await close_after_reply(connection, body_unread && !ec);
      co_return false;
    }
    co_return true;
  }

  // Sends a streamed reply. True when the connection may serve another request.
  // Runs on a strand of its own (see serve_connection).
  asio::awaitable<bool> stream_reply(std::shared_ptr<Connection> connection, Response& response,
                                     std::string route, unsigned version, bool keep_alive, bool head_only) {
    const bool sized = response.stream_length.has_value();
    const bool chunked = !sized && version >= 11;
    // Unframed and of no announced length (HTTP/1.0): the end of the body is the end of the connection.
    if (!chunked && !sized) keep_alive = false;
    http::response<http::empty_body> head{response.status, version};
    detail::copy_headers(response.headers, head);
    if (chunked) head.chunked(true);
    if (sized) head.content_length(*response.stream_length);
    head.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> serializer{head};
    error_code ec;
    connection->run_for(limits.write_timeout);
    co_await http::async_write_header(connection->socket, serializer, checked(ec));
    ec = connection->ran(ec);
    if (ec) {
      spdlog::debug("http server: streamed reply head not delivered: {}", ec.message());
      connection->shut();
      co_return false;
    }
    if (head_only) co_return keep_alive;  // a HEAD request gets no body to stream

    detail::ConnectionStreamWriter writer(co_await asio::this_coro::executor, connection, chunked,
                                          limits.write_timeout, response.stream_length);
    writer.start_watching();
    std::expected<void, std::string> produced;
    try {
      produced = co_await response.stream(writer);
    } catch (const std::exception& e) {
      produced = std::unexpected(std::string(e.what()));
    } catch (...) {
      produced = std::unexpected(std::string("unknown exception"));
    }
    writer.stop_watching();

    if (!produced) {
      spdlog::warn("http server: streamed reply to {} broke off: {}", route, produced.error());
      connection->shut();
      co_return false;
    }
    if (writer.client_gone()) {
      connection->shut();
      co_return false;
    }
    if (!writer.length_kept()) {
      spdlog::warn("http server: streamed reply to {} did not keep its announced length of {} bytes", route,
                   *response.stream_length);
      connection->shut();
      co_return false;
    }
    if (chunked) {
      ec = co_await connection->send(http::make_chunk_last(), limits.write_timeout);
      if (ec) {
        spdlog::debug("http server: end of streamed reply not delivered: {}", ec.message());
        connection->shut();
        co_return false;
      }
    }
    if (!keep_alive) {
      co_await close_after_reply(*connection, false);
      co_return false;
    }
    co_return true;
  }

  // Offers what the buffer holds to the parser. True once that settles the
  // head: it is whole, or `ec` says why it cannot be. A kept-alive client's
  // request usually arrives whole in one read, and then its head costs no
  // further trip through the executor (the stream's own read_header would
  // take one), nor a coroutine of its own.
  static bool parse_buffered(beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser,
                             error_code& ec) {
    ec = {};
    if (buffer.size() == 0) return false;
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (!ec && parser.is_header_done()) return true;
    if (ec && ec != http::error::need_more) return true;
    ec = {};
    return false;
  }

  // Reads on until the head is settled, once parse_buffered has had what
  // the buffer held.
  asio::awaitable<error_code> read_head(Connection& connection, beast::flat_buffer& buffer,
                                        http::request_parser<http::string_body>& parser) {
    error_code ec;
    const auto head_deadline = Connection::Clock::now() + limits.header_timeout;
    for (;;) {
      // What the parser holds back (a line not yet ended) stays in the buffer
      // and counts toward the head's limit, as the parser counts it.
      if (buffer.size() >= limits.header_limit) co_return http::make_error_code(http::error::header_limit);
      connection.run_until(head_deadline);
      const std::size_t n = co_await connection.socket.async_read_some(buffer.prepare(read_size), checked(ec));
      ec = connection.ran(ec);
      buffer.commit(n);
      if (ec == asio::error::eof) {
        // The client closed: before anything began that is the end of the
        // stream, within a head a message cut short.
        if (!parser.got_some()) co_return http::make_error_code(http::error::end_of_stream);
        parser.put_eof(ec);
        if (!ec) ec = http::error::partial_message;
        co_return ec;
      }
      if (ec) co_return ec;
      if (parse_buffered(buffer, parser, ec)) co_return ec;
    }
  }

  // Accepts the upgrade and hands the connection to the route's handler.
  asio::awaitable<void> serve_websocket(std::shared_ptr<Connection> connection, Request request, unsigned version,
                                        const Router::SocketRoute& route) {
    http::request<http::empty_body> upgrade{request.method, request.target, version};
    for (const auto& field : request.headers) upgrade.insert(field.name_string(), field.value());
    auto ws = std::make_shared<WebSocket>(beast::tcp_stream(std::move(connection->socket)));
    error_code ec;
    connection->run_for(limits.write_timeout);
    co_await ws->async_accept(upgrade, checked(ec));
    ec = connection->ran(ec);
    if (ec) {
      spdlog::debug("http server: WebSocket upgrade of {} failed: {}", request.path, ec.message());
    } else {
      try {
        co_await route.handler(std::move(request), ws);
      } catch (const std::exception& e) {
        spdlog::error("http server: WebSocket handler of {} failed: {}", route.path, e.what());
      } catch (...) {
        spdlog::error("http server: WebSocket handler of {} failed", route.path);
      }
    }
    connection->handed_over();
  }

  asio::awaitable<void> serve_connection(std::shared_ptr<Connection> connection, tcp::endpoint remote) {
    beast::flat_buffer buffer;
    bool first = true;
    for (;;) {
      error_code ec;
      // Wait for the next request to begin: the idle limit applies between
      // requests, the header limit from its first byte on.
      if (buffer.size() == 0) {
        connection->run_for(first ? limits.header_timeout : limits.idle_timeout);
        std::size_t n = co_await connection->socket.async_read_some(buffer.prepare(read_size), checked(ec));
        ec = connection->ran(ec);
        buffer.commit(n);
        if (ec) {
          spdlog::debug("http server: connection from {} ends: {}", describe(remote), ec.message());
          connection->shut();
          co_return;
        }
      }
      first = false;

      http::request_parser<http::string_body> parser;
      parser.header_limit(limits.header_limit);
      // Checked below, once the route is known. (boost::none would compare below
      // every length and refuse them all.)
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      if (!parse_buffered(buffer, parser, ec)) ec = co_await read_head(*connection, buffer, parser);
      if (ec) {
        if (ec == http::error::header_limit) {
          co_await refuse(*connection, plain_status_reply(http::status::request_header_fields_too_large), 11, false,
                          false);
        } else if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
                   ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
                   ec == asio::error::eof) {
          spdlog::debug("http server: request head from {} not read: {}", describe(remote), ec.message());
          connection->shut();
        } else {
          spdlog::debug("http server: malformed request from {}: {}", describe(remote), ec.message());
          co_await refuse(*connection, plain_status_reply(http::status::bad_request), 11, false, false);
        }
        co_return;
      }

      auto& head = parser.get();
      const unsigned version = head.version();
      const bool keep_alive = head.keep_alive();
      const bool body_unread = !parser.is_done();
      const http::verb method = head.method();
      const bool head_only = method == http::verb::head;
      const bool upgrade = !body_unread && beast::websocket::is_upgrade(head);

      Request request;
      request.method = method;
      request.target = std::string(to_std_view(head.target()));
      auto question = request.target.find('?');
      request.path = request.target.substr(0, question);
      if (question != std::string::npos) request.query = request.target.substr(question + 1);
      // The parser reads the rest from its own state, not from the fields.
      request.headers = std::move(head.base());
      request.remote = remote;

      if (const auto* socket_route = upgrade ? router.find_websocket(request.path) : nullptr) {
        if (socket_route->admit) {
          if (auto refusal = socket_route->admit(request)) {
            if (!co_await refuse(*connection, std::move(*refusal), version, keep_alive, false)) co_return;
            continue;
          }
        }
        co_await serve_websocket(connection, std::move(request), version, *socket_route);
        co_return;
      }

      auto match = router.find(request.method, request.path);
      request.params = std::move(match.params);
      if (!match.route) {
        Response refusal = match.allow.empty() ? plain_status_reply(http::status::not_found)
                                               : plain_status_reply(http::status::method_not_allowed);
        if (!match.allow.empty()) refusal.headers.set(http::field::allow, match.allow);
        if (!co_await refuse(*connection, std::move(refusal), version, keep_alive, body_unread, head_only)) co_return;
        continue;
      }
      if (match.route->options.before_body) {
        if (auto refusal = match.route->options.before_body(request)) {
          if (!co_await refuse(*connection, std::move(*refusal), version, keep_alive, body_unread, head_only)) {
            co_return;
          }
          continue;
        }
      }

      if (body_unread) {
        if (auto length = parser.content_length(); length && *length > limits.body_limit) {
          co_await refuse(*connection, text_reply(http::status::payload_too_large, std::string(body_too_large_text)),
                          version, false, true);
          co_return;
        }
        if (auto expect = request.header("Expect"); expect && equals_ignoring_case(*expect, "100-continue")) {
          http::response<http::empty_body> proceed{http::status::continue_, version};
          connection->run_for(limits.write_timeout);
          co_await http::async_write(connection->socket, proceed, checked(ec));
          ec = connection->ran(ec);
          if (ec) {
            connection->shut();
            co_return;
          }
        }
        parser.body_limit(limits.body_limit);
        connection->run_for(limits.body_timeout);
        co_await http::async_read(connection->socket, buffer, parser, checked(ec));
        ec = connection->ran(ec);
        if (ec == http::error::body_limit) {
          co_await refuse(*connection, text_reply(http::status::payload_too_large, std::string(body_too_large_text)),
                          version, false, true);
          co_return;
        }
        if (ec) {
          spdlog::debug("http server: request body from {} not read: {}", describe(remote), ec.message());
          // A timeout or a closed connection leaves nobody to answer.
          const bool answerable = ec != asio::error::operation_aborted && ec != beast::error::timeout &&
                                  ec != asio::error::eof && ec != http::error::partial_message &&
                                  connection->socket.is_open();
          if (answerable && match.route->options.on_body_failure) {
            co_await refuse(*connection, match.route->options.on_body_failure(ec.message()), version, false, true);
          } else {
            connection->shut();
          }
          co_return;
        }
        request.body = std::move(parser.get().body());
      }

      Response response;
      bool failed = false;
      try {
        response = co_await match.route->handler(std::move(request));
      } catch (const std::exception& e) {
        spdlog::error("http server: handler of {} {} failed: {}", to_std_view(http::to_string(method)),
                      match.route->path, e.what());
        failed = true;
      } catch (...) {
        spdlog::error("http server: handler of {} {} failed", to_std_view(http::to_string(method)),
                      match.route->path);
        failed = true;
      }
      if (failed) response = plain_status_reply(http::status::internal_server_error);

      if (response.stream) {
        std::string route = std::string(to_std_view(http::to_string(method))) + " " + match.route->path;
        // The producer and the watcher of its client run side by side: they
        // share a strand, which the rest of the connection does without.
        const bool more = co_await asio::co_spawn(
            asio::make_strand(connection->socket.get_executor()),
            stream_reply(connection, response, std::move(route), version, keep_alive, head_only), asio::use_awaitable);
        if (!more) co_return;
        continue;
      }
      ec = co_await write_reply(*connection, response, version, keep_alive, head_only);
      if (ec) {
        connection->shut();
        co_return;
      }
      if (!keep_alive) {
        co_await close_after_reply(*connection, false);
        co_return;
      }
    }
  }
};

std::expected<void, std::string> probe_bind(std::string_view address, std::uint16_t port) {
  error_code ec;
  auto ip = asio::ip::make_address(std::string(address), ec);
  if (ec) return std::unexpected(ec.message());
  asio::io_context context;
  tcp::acceptor acceptor(context);
  tcp::endpoint endpoint(ip, port);
  open_listener(acceptor, endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

HttpServer::HttpServer(asio::any_io_executor executor, Router router, ServerLimits limits)
    : HttpServer(std::vector<asio::any_io_executor>{std::move(executor)}, std::move(router), limits) {}

HttpServer::HttpServer(std::vector<asio::any_io_executor> executors, Router router, ServerLimits limits) {
  if (executors.empty()) throw std::invalid_argument("an HTTP server needs an executor");
  core_ = std::make_shared<Core>(std::move(executors), std::move(router), limits);
}

HttpServer::~HttpServer() { stop(); }

std::expected<void, std::string> HttpServer::bind(std::string_view address, std::uint16_t port) {
  error_code ec;
  auto ip = asio::ip::make_address(std::string(address), ec);
  if (ec) return std::unexpected(ec.message());
  tcp::endpoint endpoint(ip, port);
  auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(core_->executor));
  open_listener(*acceptor, endpoint.protocol(), ec);
  if (ec) return std::unexpected(ec.message());
  // Lets a restarted server take its port over from connections still in
  // TIME_WAIT; on Linux it never lets two listeners share a port.
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && endpoint.protocol() == tcp::v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  // accept_connection takes connections without blocking.
  if (!ec) acceptor->non_blocking(true, ec);
  if (ec) return std::unexpected(ec.message());
  tcp::endpoint bound = acceptor->local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());

  std::lock_guard lock(core_->mutex);
  if (core_->stopped) return std::unexpected(std::string("the server has been stopped"));
  core_->listeners.push_back(std::move(acceptor));
  core_->endpoints.push_back(bound);
  return {};
}

std::uint16_t HttpServer::local_port() const {
  std::lock_guard lock(core_->mutex);
  return core_->endpoints.empty() ? 0 : core_->endpoints.front().port();
}

std::vector<tcp::endpoint> HttpServer::local_endpoints() const {
  std::lock_guard lock(core_->mutex);
  return core_->endpoints;
}

asio::awaitable<std::expected<void, std::string>> HttpServer::serve() {
  auto core = core_;
  std::vector<std::shared_ptr<tcp::acceptor>> listeners;
  {
    std::lock_guard lock(core->mutex);
    if (core->stopped) co_return std::unexpected(std::string("the server has been stopped"));
    if (core->listeners.empty()) co_return std::unexpected(std::string("no address is bound"));
    if (core->serving) co_return std::unexpected(std::string("the server is already serving"));
    core->serving = true;
    listeners = core->listeners;
  }
  core->loops.update([&] { core->running_loops = static_cast<int>(listeners.size()); });
  for (auto& listener : listeners) {
    asio::co_spawn(listener->get_executor(), core->accept_loop(listener),
                   log_failure("http server: accept loop failed"));
  }
  co_await core->loops.wait([&] { return core->running_loops == 0; });
  co_return std::expected<void, std::string>{};
}

void HttpServer::stop() {
  std::vector<std::shared_ptr<tcp::acceptor>> listeners;
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopped) return;
    core_->stopped = true;
    listeners = core_->listeners;
    for (auto& [id, weak] : core_->connections) {
      if (auto connection = weak.lock()) connections.push_back(std::move(connection));
    }
  }
  for (auto& listener : listeners) {
    asio::post(listener->get_executor(), [listener] {
      error_code ec;
      listener->close(ec);
    });
  }
  for (auto& connection : connections) {
    connection->interrupt();
  }
}

}  // namespace kestro::net
