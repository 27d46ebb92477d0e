/*
 * Runs the HTTP server for the gateway's callbacks in a background task. The task clears the port
 * once, then repeats an attempt that builds a new server, binds the addresses and serves until
 * stopped. Failures come back as values, so the retry loop decides what follows. The task's frame
 * owns the settings that the attempts borrow by reference.
 */
#include "bridge/callback_server.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "bridge/callback_handler.hpp"
#include "core/port_utils.hpp"
#include "core/system_tools.hpp"
#include "net/http_server.hpp"

namespace kestro::bridge {
namespace {

// IPv6 addresses need brackets to keep their colons apart from the port: "::1" with 8080 gives
// "[::1]:8080".
std::string socket_address(std::string_view address, std::uint16_t port) {
  if (address.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", address, port);
  return fmt::format("{}:{}", address, port);
}

std::string socket_addresses(const CallbackServerSettings& settings) {
  std::string out;
  for (const auto& address : settings.addresses) {
    if (!out.empty()) out += ", ";
    out += socket_address(address, settings.port);
  }
  return out;
}

bool is_ipv6(std::string_view address) { return address.find(':') != std::string_view::npos; }

// A system may run without IPv6 at all; the IPv4 loopback then serves alone.
bool ipv6_loopback_available() { return net::probe_bind("::1", 0).has_value(); }

void log_bind_failure(std::uint16_t port, const std::string& error) {
  spdlog::error("{}❌ 回调服务器绑定端口 {} 失败: {}", log_prefix, port, error);
  spdlog::error("{}   提示: 端口可能被其他程序占用，请检查:", log_prefix);
  spdlog::error("{}   1. 是否有其他 Kestro 实例正在运行", log_prefix);
  spdlog::error("{}   2. 在任务管理器中查找占用端口 {} 的进程", log_prefix, port);
  spdlog::error("{}   3. 使用 netstat -ano | findstr:{} 查看占用情况", log_prefix, port);
}

asio::awaitable<void> pause(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  boost::system::error_code ec;
  // The wait's error lands in ec and is ignored, so a failed wait ends the pause without throwing.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

// The handler keeps a pointer to app, so app must outlive the router.
net::Router build_callback_router(shell::App& app) {
  net::Router router;
  router.add(
      net::http::verb::post, std::string(callback_path),
      [app = &app](net::Request request) { return handle_callback(*app, std::move(request)); },
      net::RouteOptions{.before_body = refuse_browser_callback, .on_body_failure = refuse_unreadable_callback});
  return router;
}

asio::awaitable<std::expected<void, std::string>> start_callback_server(shell::App& app,
                                                                        const CallbackServerSettings& settings) {
  spdlog::info("{}🚀 准备启动回调服务器，绑定地址: {}", log_prefix, socket_addresses(settings));
  net::ServerLimits limits;
  limits.body_limit = callback_body_limit;
  // The server lives in this coroutine's frame: a reference taken by on_serving must not be used
  // once the attempt has ended.
  net::HttpServer server(app.runtime().worker_executors(), build_callback_router(app), limits);

  std::uint16_t port = settings.port;
  bool first = true;
  for (const auto& address : settings.addresses) {
    // Only later addresses may be skipped; an IPv6 address in first place is tried, and its
    // failure ends the attempt.
    if (!first && is_ipv6(address) && !ipv6_loopback_available()) continue;
    // Every address after the first shares the port the first one got.
    if (auto bound = server.bind(address, first ? settings.port : port); !bound) {
      log_bind_failure(settings.port, bound.error());
      co_return std::unexpected(bound.error());
    }
    // With port 0 the system picks one: if the first address gets 50123, the next binds 50123 as
    // well.
    if (first) port = server.local_port();
    first = false;
  }

  spdlog::info("{}✅ 回调服务器成功绑定到端口 {}", log_prefix, port);
  const std::string listening = settings.addresses.empty() ? "127.0.0.1" : settings.addresses.front();
  spdlog::info("{}🟢 DezaVavi 回调服务器正在监听 http://{}", log_prefix, socket_address(listening, port));
  spdlog::info("{}成功启动在端口 {}", log_prefix, port);
  if (settings.on_serving) settings.on_serving(server);
  auto served = co_await server.serve();
  // Runs whether serving ended well or with an error, but not after a failed bind.
  if (settings.on_served) settings.on_served();
  co_return served;
}

asio::awaitable<void> callback_server_task(shell::App& app, CallbackServerSettings settings) {
  // A clean-up that fails is only logged; the bind settles whether the port can be used.
  if (auto freed = core::kill_port_listeners(core::system_tools(app), settings.port); !freed) {
    spdlog::warn("{}检查端口 {} 失败: {}", log_prefix, settings.port, freed.error());
  } else if (!freed->left.empty()) {
    // Another account's listener stays; the binds below then say so.
    spdlog::warn("{}{}", log_prefix, core::left_running_text(settings.port, *freed));
  } else {
    spdlog::info("{}已清理端口 {}", log_prefix, settings.port);
  }
  for (int attempt = 1; attempt <= settings.attempts; ++attempt) {
    auto served = co_await start_callback_server(app, settings);
    // A server that was stopped without an error is not started again.
    if (served) co_return;
    spdlog::error("{}启动失败 (尝试 {}/{}): {}", log_prefix, attempt, settings.attempts, served.error());
    // With three attempts there are two pauses: the last failure returns before pausing.
    if (attempt == settings.attempts) {
      spdlog::error("{}达到最大重试次数，放弃启动", log_prefix);
      co_return;
    }
    co_await pause(settings.retry_pause);
    spdlog::info("{}准备第 {} 次重试...", log_prefix, attempt + 1);
  }
}

void start_callback_server_with_retry(shell::App& app) {
  app.runtime().spawn(callback_server_task(app, bridge_endpoints(app).callback));
}

}  // namespace kestro::bridge
