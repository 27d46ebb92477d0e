/*
 * Turns a callback from the gateway into events for the pages. The refusal functions answer for
 * the router, before the body is read or when reading it fails; a body that arrives goes to
 * handle_callback, which parses it whole, then sends events reply by reply. Nothing is kept
 * between requests.
 */
#include "bridge/callback_handler.hpp"

#include <spdlog/spdlog.h>

#include "bridge/bridge_endpoints.hpp"
#include "bridge/callback_records.hpp"
#include "net/replies.hpp"
#include "util/time_format.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace kestro::bridge {
namespace {

// The message is serialised once, so both message events carry the same text; the home_panel event
// comes last, with JSON null as its payload.
void send_events(shell::App& app, const core::ChatMessage& message) {
  const std::string payload = util::to_json_text(chat_message_json(message));
  app.events().emit("zoduz_message", payload);
  app.events().emit("dezavavi_message", payload);
  spdlog::info("{}✅ 已处理消息: {}", log_prefix, chat_message_debug(message));
  app.events().emit_to("home_panel", "chat_callback_success", "null");
}

}  // namespace

std::optional<net::Response> refuse_browser_callback(const net::Request& request) {
  // The header's presence alone decides, so `Origin: null` is refused too.
  if (!request.header("Origin")) return std::nullopt;
  spdlog::warn("{}❌ {}: {}", log_prefix, browser_callback_refusal_text,
               util::to_json_text(util::Json(util::lossy_utf8(*request.header("Origin")))));
  return net::text_reply(net::http::status::forbidden, std::string(browser_callback_refusal_text));
}

net::Response refuse_unreadable_callback(const std::string& error) {
  spdlog::error("{}❌ 读取请求体失败: {}", log_prefix, error);
  return net::text_reply(net::http::status::bad_request, "读取请求体失败: " + error);
}

std::string callback_body_echo(std::string_view body) {
  // The limit counts raw bytes, before invalid ones are replaced, and the marker gives the body's
  // full size.
  if (body.size() <= callback_echo_limit) return util::lossy_utf8(body);
  return util::lossy_utf8(util::utf8_prefix(body, callback_echo_limit)) +
         fmt::format("…（已截断，共 {} 字节）", body.size());
}

asio::awaitable<net::Response> handle_callback(shell::App& app, net::Request request) {
  auto callback = read_callback_request(request.body);
  if (!callback) {
    const std::string echo = callback_body_echo(request.body);
    spdlog::error("{}❌ 解析回调 JSON 失败: {}", log_prefix, callback.error().message);
    spdlog::error("{}   请求体: {}", log_prefix, echo);
    spdlog::error("{}   错误详情: {}", log_prefix, read_error_details(callback.error()));
    co_return net::text_reply(net::http::status::unprocessable_entity,
                              "无效的 JSON 格式: " + callback.error().message + ". 请求体: " + echo);
  }

  spdlog::info("{}📨 收到回调，包含 {} 条消息", log_prefix, callback->messages.size());
  for (const auto& reply : callback->messages) {
    // A reply with neither text nor media is skipped, yet the answer is still 200; one with only a
    // mediaUrl goes out with empty content.
    if (reply.text.value_or("").empty() && !reply.mediaUrl) continue;
    send_events(app, chat_message_for(reply, util::uuid_v4(), util::unix_seconds()));
  }
  co_return net::text_reply(net::http::status::ok, "OK");
}

}  // namespace kestro::bridge
