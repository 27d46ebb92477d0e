/*
 * Hosts HTTP routes and WebSocket endpoints on one server with a loop thread of its own, and
 * offers helpers for query strings and timed pauses. Handlers are wrapped to receive their path
 * parameters as a separate argument. start() binds, then runs the accept loop on the thread; a
 * promise tells stop() when that loop has ended, so the server can close in order before the
 * io_context is halted.
 */
#include "fakes/fake_site.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "net/replies.hpp"

namespace kestro::fakes {

using boost::system::error_code;

namespace {

net::Handler with_params(SiteHandler handler) {
  return [handler = std::move(handler)](net::Request&& request) {
    // Copied in a statement of its own, because the request is moved in the call below and
    // arguments have no fixed order of evaluation.
    auto params = request.params;
    return handler(std::move(request), std::move(params));
  };
}

}  // namespace

// Gives the first match; a missing name and an empty value both give "". For "a=1&b=2" and "b",
// the first pair ends at 3, the search goes on at 4 and finds "2". After the last pair `start` is
// one past the size, which ends the loop.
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
  // A cancelled wait lands in `ec` and is ignored, so the pause ends early instead of throwing.
  error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Object uploads are larger than the application's own bodies.
FakeSite::FakeSite() { limits_.body_limit = 64ull * 1024 * 1024; }

FakeSite::~FakeSite() { stop(); }

void FakeSite::add(net::http::verb method, std::string pattern, SiteHandler handler) {
  router_.add(method, std::move(pattern), with_params(std::move(handler)));
}

void FakeSite::fallback(SiteHandler handler) { router_.fallback(with_params(std::move(handler))); }

void FakeSite::add_socket(std::string path, std::function<bool(const net::Request&)> admit, SocketHandler handler) {
  router_.add_websocket(
      std::move(path),
      [admit = std::move(admit)](const net::Request& request) -> std::optional<net::Response> {
        // An empty `admit` lets every upgrade through; a refusal is answered with 403 in place of
        // the upgrade.
        if (admit && !admit(request)) return net::text_reply(net::http::status::forbidden, "Forbidden");
        return std::nullopt;
      },
      std::move(handler));
}

std::expected<void, std::string> FakeSite::start(const std::string& host, std::uint16_t port) {
  server_ = std::make_unique<net::HttpServer>(io_.get_executor(), router_, limits_);
  if (auto bound = server_->bind(host, port); !bound) return bound;
  // Promise and future are set up before the thread starts, so the coroutine can't finish before
  // there is something to signal.
  serving_ = std::promise<void>();
  served_ = serving_.get_future();
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        if (auto served = co_await server_->serve(); !served) spdlog::error("fake site: {}", served.error());
        // Signalled after a failed serve() as well, so stop() doesn't sit out its time limit.
        serving_.set_value();
      },
      asio::detached);
  thread_ = std::thread([this] { io_.run(); });
  return {};
}

// Blocks until the loop's thread ends, without asking it to.
void FakeSite::wait() {
  if (thread_.joinable()) thread_.join();
}

void FakeSite::stop() {
  if (server_) server_->stop();
  // The server's own ending first (its listeners close on the loop); a
  // stream or a socket may never end on its own: the loop ends with them.
  if (served_.valid()) served_.wait_for(std::chrono::seconds(10));
  io_.stop();
  if (thread_.joinable()) thread_.join();
  // Destroyed after the join, when no coroutine can be running on it.
  server_.reset();
}

std::string FakeSite::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

}  // namespace kestro::fakes
