#include "fakes/fake_site.hpp"

#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <spdlog/spdlog.h>

#include "net/replies.hpp"

namespace kestro::fakes {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = path.starts_with('/') ? 1 : 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// The streamed body's writer: chunks on the connection, and a watch on the
// socket that notices the client going away while the producer pauses.
class ChunkWriter : public net::StreamWriter {
 public:
  explicit ChunkWriter(beast::tcp_stream& stream) : stream_(stream) {}

  asio::awaitable<bool> write(std::string_view piece) override {
    if (gone_) co_return false;
    if (piece.empty()) co_return true;
    error_code ec;
    co_await asio::async_write(stream_.socket(), http::make_chunk(asio::buffer(piece.data(), piece.size())),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) mark_gone();
    co_return !gone_;
  }
  bool client_gone() const override { return gone_; }
  void on_client_gone(std::function<void()> callback) override {
    if (gone_) {
      callback();
      return;
    }
    callbacks_.push_back(std::move(callback));
  }

  // Readable while streaming means the client closed (it sends nothing more
  // while it reads a streamed reply).
  asio::awaitable<void> watch(std::shared_ptr<bool> done) {
    error_code ec;
    co_await stream_.socket().async_wait(net::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (*done) co_return;
    char probe;
    const auto n = ::recv(stream_.socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (ec || n <= 0) mark_gone();
  }

  void mark_gone() {
    if (gone_) return;
    gone_ = true;
    auto callbacks = std::move(callbacks_);
    for (auto& callback : callbacks) callback();
  }

 private:
  beast::tcp_stream& stream_;
  bool gone_ = false;
  std::vector<std::function<void()>> callbacks_;
};

net::Request to_request(const http::request<http::string_body>& message, const net::tcp::endpoint& remote) {
  net::Request request;
  request.method = message.method();
  request.target = std::string(net::to_std_view(message.target()));
  auto question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  request.headers = message.base();
  request.body = message.body();
  request.remote = remote;
  return request;
}

}  // namespace

bool match_path(std::string_view pattern, std::string_view path, std::vector<std::string>& params) {
  params.clear();
  const auto want = split_path(pattern);
  const auto have = split_path(path);
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "*" && i + 1 == want.size()) {
      std::string rest;
      for (std::size_t j = i; j < have.size(); ++j) rest += (j > i ? "/" : "") + std::string(have[j]);
      params.push_back(rest);
      return true;
    }
    if (i >= have.size()) return false;
    if (want[i] == "{}") {
      if (have[i].empty()) return false;
      params.push_back(url_decode(have[i]));
    } else if (want[i] != have[i]) {
      return false;
    }
  }
  return want.size() == have.size();
}

std::string url_decode(std::string_view text, bool plus_space) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (c == '+' && plus_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string query_value(std::string_view query, std::string_view name) {
  std::size_t start = 0;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    auto pair = query.substr(start, amp - start);
    auto eq = pair.find('=');
    if (url_decode(pair.substr(0, eq), true) == name)
      return eq == std::string_view::npos ? "" : url_decode(pair.substr(eq + 1), true);
    start = amp + 1;
  }
  return "";
}

asio::awaitable<void> pause_for(std::chrono::milliseconds ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(ms);
  error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

FakeSite::FakeSite() = default;

FakeSite::~FakeSite() { stop(); }

void FakeSite::add(net::http::verb method, std::string pattern, SiteHandler handler) {
  routes_.push_back(Route{method, std::move(pattern), std::move(handler)});
}

void FakeSite::fallback(SiteHandler handler) { fallback_ = std::move(handler); }

void FakeSite::add_socket(std::string path, std::function<bool(const net::Request&)> admit, SocketHandler handler) {
  sockets_.push_back(Socket{std::move(path), std::move(admit), std::move(handler)});
}

std::expected<void, std::string> FakeSite::start(const std::string& host, std::uint16_t port) {
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return std::unexpected(ec.message());
  acceptor_ = std::make_unique<net::tcp::acceptor>(io_);
  net::tcp::endpoint endpoint(address, port);
  acceptor_->open(endpoint.protocol(), ec);
  if (!ec) acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_->bind(endpoint, ec);
  if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  port_ = acceptor_->local_endpoint().port();
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
  return {};
}

void FakeSite::wait() {
  if (thread_.joinable()) thread_.join();
}

void FakeSite::stop() {
  if (!thread_.joinable() && !acceptor_) return;
  io_.stop();
  if (thread_.joinable()) thread_.join();
  acceptor_.reset();
}

std::string FakeSite::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

asio::awaitable<void> FakeSite::accept_loop() {
  for (;;) {
    error_code ec;
    auto socket = co_await acceptor_->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!acceptor_->is_open()) co_return;
      co_await pause_for(std::chrono::milliseconds(50));
      continue;
    }
    asio::co_spawn(io_, session(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> FakeSite::session(net::tcp::socket socket) {
  error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(body_limit_);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto message = parser.release();
    net::Request request = to_request(message, remote);

    bool refused = false;
    if (websocket::is_upgrade(message)) {
      for (auto& socket_route : sockets_) {
        if (socket_route.path != request.path) continue;
        if (socket_route.admit && !socket_route.admit(request)) {
          refused = true;
          break;
        }
        auto ws = std::make_shared<WebSocket>(std::move(stream));
        co_await ws->async_accept(message, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        co_await socket_route.handler(std::move(request), ws);
        co_return;
      }
    }

    net::Response response;
    std::vector<std::string> params;
    const Route* found = nullptr;
    bool path_known = false;
    for (const auto& route : routes_) {
      if (!match_path(route.pattern, request.path, params)) continue;
      path_known = true;
      if (route.method == request.method) {
        found = &route;
        break;
      }
    }
    if (refused) {
      response = net::text_reply(http::status::forbidden, "Forbidden");
    } else if (found) {
      response = co_await found->handler(std::move(request), params);
    } else if (fallback_) {
      response = co_await fallback_(std::move(request), {});
    } else {
      response = net::text_reply(path_known ? http::status::method_not_allowed : http::status::not_found,
                                 path_known ? "Method Not Allowed" : "Not Found");
    }

    const bool keep_alive = message.keep_alive();
    if (!response.stream) {
      http::response<http::string_body> reply{response.status, message.version()};
      for (const auto& field : response.headers) reply.insert(field.name_string(), field.value());
      reply.body() = std::move(response.body);
      reply.keep_alive(keep_alive);
      reply.prepare_payload();
      co_await http::async_write(stream, reply, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !keep_alive) break;
      continue;
    }

    http::response<http::empty_body> head{response.status, message.version()};
    for (const auto& field : response.headers) head.insert(field.name_string(), field.value());
    head.chunked(true);
    head.keep_alive(false);
    http::response_serializer<http::empty_body> serializer(head);
    co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ChunkWriter writer(stream);
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(co_await asio::this_coro::executor, writer.watch(done), asio::detached);
    auto produced = co_await response.stream(writer);
    *done = true;
    if (produced && !writer.client_gone())
      co_await asio::async_write(stream.socket(), http::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
    if (!produced) spdlog::info("fake site: stream ended abruptly: {}", produced.error());
    break;
  }
  stream.socket().shutdown(net::tcp::socket::shutdown_send, ec);
  stream.close();
}

}  // namespace kestro::fakes
