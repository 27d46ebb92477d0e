#include "office/office_server.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/port_utils.hpp"
#include "core/system_tools.hpp"
#include "net/http_server.hpp"
#include "net/json_body.hpp"
#include "office/chat_proxy.hpp"
#include "office/office_store.hpp"
#include "office/origin_policy.hpp"
#include "office/persistence_routes.hpp"
#include "office/status_routes.hpp"

namespace kestro::office {
namespace {

using Route = asio::awaitable<net::Response> (*)(OfficeServerState, net::Request);

net::Handler with_state(const OfficeServerState& state, Route route) {
  return [state, route](net::Request&& request) { return route(state, std::move(request)); };
}

asio::awaitable<net::Response> preflight_handler(net::Request request) { co_return cors_preflight(request.headers); }

// The content type is checked before the body is read, so a page that does
// not send JSON learns that rather than the size of its body.
const net::RouteOptions json_body{.before_body = net::require_json_content_type};

asio::awaitable<void> pause(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Another process may hold the port (a former instance, say): end it when it
// runs as us (another user's program is left; the bind then fails and says
// so) and give the system a few moments to release the port.
asio::awaitable<void> free_office_port(shell::App& app, const OfficeServerSettings& settings) {
  spdlog::warn("[Office Server] 端口 {} 已被占用，尝试清理...", settings.port);
  if (auto freed = core::free_port(core::system_tools(app), settings.port); !freed)
    spdlog::warn("[Office Server] 清理端口 {} 进程失败: {}", settings.port, freed.error());
  for (int attempt = 1; attempt <= settings.port_wait_attempts; ++attempt) {
    co_await pause(settings.port_wait_pause);
    if (net::probe_bind(settings.address, settings.port)) {
      spdlog::info("[Office Server] 端口 {} 已释放（等待 {}s）", settings.port, attempt);
      co_return;
    }
  }
}

}  // namespace

net::Router build_office_router(const OfficeServerState& state) {
  using http::verb;
  net::Router router;
  router.add(verb::get, "/status", with_state(state, status_handler));
  router.add(verb::post, "/set_state", with_state(state, set_state_handler), json_body);
  router.add(verb::post, "/api/chat", with_state(state, chat_handler), json_body);
  router.add(verb::options, "/api/chat", preflight_handler);
  router.add(verb::get, "/api/persistence", with_state(state, get_persistence_handler));
  router.add(verb::options, "/api/persistence", preflight_handler);
  router.add(verb::post, "/api/dynamics", with_state(state, set_dynamics_handler), json_body);
  router.add(verb::options, "/api/dynamics", preflight_handler);
  router.add(verb::post, "/api/chat-history", with_state(state, set_chat_history_handler), json_body);
  router.add(verb::options, "/api/chat-history", preflight_handler);
  return router;
}

asio::awaitable<std::expected<void, std::string>> start_office_server(shell::App& app,
                                                                      std::shared_ptr<core::OfficeStateHolder> holder,
                                                                      OfficeServerSettings settings) {
  {
    // The port is bound only after this, so a request sees the lists loaded,
    // or (where the store cannot be read now) loads them itself.
    auto history = co_await holder->history.lock();
    (void)load_office_store_once(app, *history);
  }

  net::Router router = build_office_router(OfficeServerState{&app, holder, settings.chat});
  const bool taken = !net::probe_bind(settings.address, settings.port);
  if (taken) co_await free_office_port(app, settings);

  net::HttpServer server(app.runtime().worker_executors(), std::move(router));
  if (auto bound = server.bind(settings.address, settings.port); !bound) {
    spdlog::error("[Office Server] 绑定端口 {} 失败: {}", settings.port, bound.error());
    // Whoever answers on the port now is not us: the pages must not talk to it.
    std::string reason = taken ? core::port_taken_text(settings.port)
                               : "端口 " + std::to_string(settings.port) + " 无法使用: " + bound.error();
    if (settings.on_not_serving) settings.on_not_serving(reason + "，办公室视图暂不可用");
    holder->server.set({false, std::move(reason)});
    co_return std::unexpected(bound.error());
  }
  holder->server.set({true, std::nullopt});
  spdlog::info("[Office Server] 办公室状态服务器已启动: http://{}:{}", settings.address, settings.port);
  if (settings.on_serving) settings.on_serving(server);
  auto served = co_await server.serve();
  holder->server.set({false, served ? "办公室状态服务器已停止" : "办公室状态服务器已停止: " + served.error()});
  co_return served;
}

void spawn_office_server(shell::App& app, std::shared_ptr<core::OfficeStateHolder> holder,
                         OfficeServerSettings settings) {
  app.runtime().spawn([](shell::App& app, std::shared_ptr<core::OfficeStateHolder> holder,
                         OfficeServerSettings settings) -> asio::awaitable<void> {
    auto served = co_await start_office_server(app, std::move(holder), std::move(settings));
    if (!served) spdlog::error("启动办公室状态服务器失败: {}", served.error());
  }(app, std::move(holder), std::move(settings)));
}

}  // namespace kestro::office
