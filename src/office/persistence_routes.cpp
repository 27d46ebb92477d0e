#include "office/persistence_routes.hpp"

#include "net/record_body.hpp"
#include "office/office_store.hpp"
#include "office/origin_policy.hpp"

namespace kestro::office {
namespace {

using List = util::Json core::OfficeHistory::*;

// Lists the store could not give are not empty ones: the page is told they
// are not there yet (and keeps its own unsaved), and the next request loads
// them again.
net::Response not_loaded_reply(const http::fields& headers, const std::string& error) {
  return reply_with_cors(headers, net::text_reply(http::status::service_unavailable, "读取 Store 失败: " + error));
}

asio::awaitable<net::Response> replace_list(OfficeServerState server, net::Request request, List list) {
  auto body = net::read_record_body(request, util::ValueSpec::list_of(util::ValueSpec::any()));
  if (!body) co_return std::move(body.error());
  // A refused page changes nothing.
  if (auto origin = check_origin(request.headers); !origin) co_return refusal_reply(origin.error());
  // Held across the save, so saves never overlap and each writes both lists
  // as they stand.
  auto history = co_await server.holder->history.lock();
  if (auto loaded = load_office_store_once(*server.app, *history); !loaded)
    co_return not_loaded_reply(request.headers, loaded.error());
  (*history).*list = std::move(*body);
  save_office_store(*server.app, *history);
  co_return json_with_cors(request.headers, util::Json{{"success", true}});
}

}  // namespace

asio::awaitable<net::Response> get_persistence_handler(OfficeServerState server, net::Request request) {
  auto history = co_await server.holder->history.lock();
  if (auto origin = check_origin(request.headers); !origin) co_return refusal_reply(origin.error());
  if (auto loaded = load_office_store_once(*server.app, *history); !loaded)
    co_return not_loaded_reply(request.headers, loaded.error());
  co_return json_with_cors(request.headers, util::Json{{"governance_dynamics", history->governance_dynamics},
                                                       {"chat_history", history->chat_history}});
}

asio::awaitable<net::Response> set_dynamics_handler(OfficeServerState server, net::Request request) {
  return replace_list(std::move(server), std::move(request), &core::OfficeHistory::governance_dynamics);
}

asio::awaitable<net::Response> set_chat_history_handler(OfficeServerState server, net::Request request) {
  return replace_list(std::move(server), std::move(request), &core::OfficeHistory::chat_history);
}

}  // namespace kestro::office
