#include "net/http_server.hpp"

#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <limits>
#include <optional>
#include <map>
#include <mutex>

#include "net/async_condition.hpp"
#include "net/replies.hpp"
#include "net/status_text.hpp"

namespace kestro::net {
namespace {

namespace beast = boost::beast;
using error_code = boost::system::error_code;
using std::chrono::milliseconds;

inline auto checked(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// One connection and its one deadline. Beast's tcp_stream arms and cancels
// a timer for every read and write, and each cancel is one more completion
// through the executor; kept-alive requests paid that several times over.
// Here an operation only records when it must end, and a single timer per
// connection is re-armed when it fires early or when a nearer deadline comes.
// A deadline applies while an operation is under way, as Beast's did: a
// handler or a stream producer may take as long as it likes between them.
struct Connection : std::enable_shared_from_this<Connection> {
  using Clock = std::chrono::steady_clock;

  explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  // The head of the reply being written; kept for the next reply so that a
  // kept-alive connection reuses its storage.
  std::string reply_head;

  // Runs on the connection's strand, as everything below does.
  void shut() {
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    deadline = Clock::time_point::max();
    timer.cancel();
  }

  // The operation that starts now must end by `at`; when it does not, the
  // socket is closed and the operation's error becomes beast::error::timeout.
  void run_until(Clock::time_point at) {
    deadline = at;
    if (at < timer_at) arm(at);
  }
  void run_for(milliseconds limit) { run_until(Clock::now() + limit); }

  // The operation has ended with `ec`: its deadline no longer applies.
  error_code ran(error_code ec) {
    deadline = Clock::time_point::max();
    if (ec && timed_out) return beast::error::timeout;
    return ec;
  }

  // Sends all of `buffers` within `limit`. What the socket takes at once
  // (most replies) is sent without a trip through the executor.
  template <class Buffers>
  asio::awaitable<error_code> send(const Buffers& buffers, milliseconds limit) {
    error_code ec;
    const std::size_t total = asio::buffer_size(buffers);
    const std::size_t sent = socket.write_some(buffers, ec);
    if (!ec && sent == total) co_return ec;
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(ec ? 0 : sent);
    run_for(limit);
    co_await asio::async_write(socket, rest, checked(ec));
    co_return ran(ec);
  }

 private:
  void arm(Clock::time_point at) {
    timer_at = at;
    timer.expires_at(at);  // ends a wait under way; a late handler of it sees that it is not the latest and leaves
    timer.async_wait([weak = weak_from_this(), wait = ++arming](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || wait != self->arming) return;
      self->expire();
    });
  }

  void expire() {
    timer_at = Clock::time_point::max();
    if (deadline == Clock::time_point::max()) return;  // nothing under way: the next operation arms again
    if (Clock::now() < deadline) {
      arm(deadline);
      return;
    }
    timed_out = true;
    error_code ec;
    socket.close(ec);  // ends the operation under way
  }

  asio::steady_timer timer;
  Clock::time_point deadline = Clock::time_point::max();  // of the operation under way
  Clock::time_point timer_at = Clock::time_point::max();  // when the timer's wait ends; max: no wait
  unsigned arming = 0;  // counts the waits, so that only the latest one acts
  bool timed_out = false;
};

// What the watcher of a streaming reply shares with its writer. Touched only
// on the connection's strand.
struct StreamWatch {
  bool watching = false;
  bool gone = false;
  std::function<void()> on_gone;

  void mark_gone() {
    if (gone) return;
    gone = true;
    if (auto callback = std::move(on_gone)) callback();
  }
};

class ConnectionStreamWriter final : public StreamWriter {
 public:
  ConnectionStreamWriter(std::shared_ptr<Connection> connection, bool chunked, milliseconds write_timeout,
                         std::optional<std::uint64_t> length)
      : connection_(std::move(connection)),
        chunked_(chunked),
        write_timeout_(write_timeout),
        length_(length),
        watch_(std::make_shared<StreamWatch>()) {}

  asio::awaitable<bool> write(std::string_view piece) override {
    if (watch_->gone || overrun_) co_return false;
    if (piece.empty()) co_return true;  // an empty chunk would end the body
    // Bytes past the announced length would be read as the next reply.
    if (length_ && piece.size() > *length_ - written_) {
      overrun_ = true;
      co_return false;
    }
    const asio::const_buffer bytes(piece.data(), piece.size());
    const error_code ec = chunked_ ? co_await connection_->send(http::make_chunk(bytes), write_timeout_)
                                   : co_await connection_->send(bytes, write_timeout_);
    if (ec) {
      spdlog::debug("http server: streamed piece not delivered: {}", ec.message());
      watch_->mark_gone();
      co_return false;
    }
    written_ += piece.size();
    co_return true;
  }

  // Whether the body came out at exactly the announced length.
  bool length_kept() const { return !length_ || (!overrun_ && written_ == *length_); }

  bool client_gone() const override { return watch_->gone; }

  void on_client_gone(std::function<void()> callback) override {
    if (watch_->gone) {
      callback();
      return;
    }
    watch_->on_gone = std::move(callback);
  }

  // Notices a client that closes while the producer waits for its next piece:
  // the socket turns readable with nothing to read.
  void start_watching() {
    watch_->watching = true;
    arm();
  }

  void stop_watching() {
    watch_->on_gone = nullptr;
    if (!watch_->watching) return;
    watch_->watching = false;
    error_code ec;
    connection_->socket.cancel(ec);  // only the watcher's wait is outstanding here
  }

 private:
  void arm() {
    connection_->socket.async_wait(
        tcp::socket::wait_read, [watch = watch_, connection = connection_, this_writer = this](error_code ec) {
          if (!watch->watching) return;  // stopped, or the writer is done
          if (!ec) {
            char byte;
            ssize_t n = ::recv(connection->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n > 0) {
              // The client sent more (a pipelined request): it is still there.
              watch->watching = false;
              return;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
              this_writer->arm();
              return;
            }
          }
          watch->watching = false;
          watch->mark_gone();
        });
  }

  std::shared_ptr<Connection> connection_;
  bool chunked_;
  milliseconds write_timeout_;
  std::optional<std::uint64_t> length_;
  std::shared_ptr<StreamWatch> watch_;
  std::uint64_t written_ = 0;
  bool overrun_ = false;
};

Response plain_status_reply(http::status status) {
  auto phrase = reason_phrase(static_cast<int>(status));
  return text_reply(status, std::string(phrase.value_or("")));
}

bool is_transport_header(http::field name) {
  return name == http::field::content_length || name == http::field::transfer_encoding ||
         name == http::field::connection;
}

// A line break in a value would let whatever a handler echoed into a header
// write headers of its own (response splitting); such a field is dropped.
bool is_sendable_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The same rule in place, for a reply whose fields are sent as they are.
void drop_unsendable_headers(http::fields& fields) {
  for (auto it = fields.begin(); it != fields.end();) {
    if (is_transport_header(it->name())) {
      it = fields.erase(it);
    } else if (!is_sendable_value(to_std_view(it->value()))) {
      spdlog::error("http server: header {} dropped: its value holds a line break", to_std_view(it->name_string()));
      it = fields.erase(it);
    } else {
      ++it;
    }
  }
}

template <class Message>
void copy_headers(const http::fields& from, Message& to) {
  for (const auto& field : from) {
    if (is_transport_header(field.name())) continue;
    if (!is_sendable_value(to_std_view(field.value()))) {
      spdlog::error("http server: header {} dropped: its value holds a line break", to_std_view(field.name_string()));
      continue;
    }
    to.insert(field.name_string(), field.value());
  }
}

// The bytes Beast's serializer writes for a reply's head: the status line
// (the reason given, else the status's own), each field in order, a blank line.
void write_head_text(const http::response_header<>& head, std::string& out) {
  out.clear();
  out += "HTTP/";
  out += static_cast<char>('0' + head.version() / 10 % 10);
  out += '.';
  out += static_cast<char>('0' + head.version() % 10);
  out += ' ';
  const unsigned code = head.result_int();
  out += static_cast<char>('0' + code / 100 % 10);
  out += static_cast<char>('0' + code / 10 % 10);
  out += static_cast<char>('0' + code % 10);
  out += ' ';
  auto reason = head.reason();
  if (reason.empty()) reason = http::obsolete_reason(head.result());
  out += to_std_view(reason);
  out += "\r\n";
  for (const auto& field : head) {
    out += to_std_view(field.name_string());
    out += ": ";
    out += to_std_view(field.value());
    out += "\r\n";
  }
  out += "\r\n";
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         beast::iequals(beast::string_view(a.data(), a.size()), beast::string_view(b.data(), b.size()));
}

std::string describe(const tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace

struct HttpServer::Core : std::enable_shared_from_this<HttpServer::Core> {
  Core(asio::any_io_executor ex, Router r, ServerLimits l) : executor(std::move(ex)), router(std::move(r)), limits(l) {}

  asio::any_io_executor executor;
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

  // Each connection's strand. Over an io_context's own executor the strand
  // holds that executor itself rather than a type-erased copy: every
  // completion of the connection passes through it.
  asio::any_io_executor connection_executor() {
    if (auto* own = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*own);
    return asio::make_strand(executor);
  }

  bool is_stopped() {
    std::lock_guard lock(mutex);
    return stopped;
  }

  asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
    auto self = shared_from_this();
    for (;;) {
      error_code ec;
      tcp::socket socket(connection_executor());
      co_await acceptor->async_accept(socket, checked(ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open() || is_stopped()) break;
        spdlog::warn("http server: accepting a connection failed: {}", ec.message());
        asio::steady_timer pause(co_await asio::this_coro::executor, limits.accept_retry_pause);
        co_await pause.async_wait(checked(ec));
        continue;
      }
      start_connection(std::move(socket));
    }
    loops.update([&] { --running_loops; });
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
    asio::co_spawn(connection->socket.get_executor(), session(connection, id, remote), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        spdlog::error("http server: connection task failed: {}", ex.what());
      } catch (...) {
        spdlog::error("http server: connection task failed");
      }
    });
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
    drop_unsendable_headers(response.headers);
    http::response_header<> head(std::move(response.headers));
    head.result(response.status);
    head.version(version);
    http::response<http::string_body> message{std::move(head)};
    message.body() = std::move(response.body);
    message.keep_alive(keep_alive);
    message.prepare_payload();
    write_head_text(message.base(), connection.reply_head);
    // Head and body leave in one gather write, without a serializer.
    const std::array<asio::const_buffer, 2> pieces{
        asio::buffer(connection.reply_head),
        head_only ? asio::const_buffer() : asio::buffer(message.body())};
    const error_code ec = co_await connection.send(pieces, limits.write_timeout);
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
  asio::awaitable<bool> stream_reply(const std::shared_ptr<Connection>& connection, Response& response,
                                     std::string route, unsigned version, bool keep_alive, bool head_only) {
    const bool sized = response.stream_length.has_value();
    const bool chunked = !sized && version >= 11;
    // Unframed and of no announced length (HTTP/1.0): the end of the body is the end of the connection.
    if (!chunked && !sized) keep_alive = false;
    http::response<http::empty_body> head{response.status, version};
    copy_headers(response.headers, head);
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

    ConnectionStreamWriter writer(connection, chunked, limits.write_timeout, response.stream_length);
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

  // Parses the head from what the connection already read and reads more
  // only while the parser asks for it. A kept-alive client's request usually
  // arrives whole in one read, and then its head costs no further trip
  // through the executor (the stream's own read_header would take one).
  asio::awaitable<error_code> read_head(Connection& connection, beast::flat_buffer& buffer,
                                        http::request_parser<http::string_body>& parser) {
    error_code ec;
    std::optional<Connection::Clock::time_point> head_deadline;
    for (;;) {
      if (buffer.size() > 0) {
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (!ec && parser.is_header_done()) co_return ec;
        if (ec && ec != http::error::need_more) co_return ec;
        ec = {};
      }
      if (!head_deadline) head_deadline = Connection::Clock::now() + limits.header_timeout;
      // What the parser holds back (a line not yet ended) stays in the buffer
      // and counts toward the head's limit, as the parser counts it.
      if (buffer.size() >= limits.header_limit) co_return http::make_error_code(http::error::header_limit);
      connection.run_until(*head_deadline);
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
    }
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
      ec = co_await read_head(*connection, buffer, parser);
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

      Request request;
      request.method = method;
      request.target = std::string(to_std_view(head.target()));
      auto question = request.target.find('?');
      request.path = request.target.substr(0, question);
      if (question != std::string::npos) request.query = request.target.substr(question + 1);
      // The parser reads the rest from its own state, not from the fields.
      request.headers = std::move(head.base());
      request.remote = remote;

      auto match = router.find(request.method, request.path);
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
        if (!co_await stream_reply(connection, response, std::move(route), version, keep_alive, head_only)) {
          co_return;
        }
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
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

HttpServer::HttpServer(asio::any_io_executor executor, Router router, ServerLimits limits)
    : core_(std::make_shared<Core>(std::move(executor), std::move(router), limits)) {}

HttpServer::~HttpServer() { stop(); }

std::expected<void, std::string> HttpServer::bind(std::string_view address, std::uint16_t port) {
  error_code ec;
  auto ip = asio::ip::make_address(std::string(address), ec);
  if (ec) return std::unexpected(ec.message());
  tcp::endpoint endpoint(ip, port);
  auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(core_->executor));
  acceptor->open(endpoint.protocol(), ec);
  if (ec) return std::unexpected(ec.message());
  // Lets a restarted server take its port over from connections still in
  // TIME_WAIT; on Linux it never lets two listeners share a port.
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && endpoint.protocol() == tcp::v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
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
    asio::co_spawn(listener->get_executor(), core->accept_loop(listener), asio::detached);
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
    asio::post(connection->socket.get_executor(), [connection] { connection->shut(); });
  }
}

}  // namespace kestro::net
