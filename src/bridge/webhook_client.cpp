#include "bridge/webhook_client.hpp"

#include <spdlog/spdlog.h>

#include "bridge/bridge_endpoints.hpp"
#include "bridge/gateway_reply.hpp"
#include "bridge/gateway_settings.hpp"
#include "net/status_text.hpp"
#include "util/time_format.hpp"
#include "util/uuid.hpp"

namespace kestro::bridge {

asio::awaitable<std::expected<void, std::string>> send_message(util::Runtime& runtime, SendMessageArgs args,
                                                               std::chrono::milliseconds total_timeout,
                                                               std::uint64_t reply_limit) {
  const std::uint16_t port = read_gateway_port();
  std::string secret = read_webhook_secret();

  core::KestroIncomingRequest body;
  body.messages.push_back(build_incoming_message(args, util::uuid_v4(), util::unix_seconds()));

  net::HttpRequest request;
  request.method = "POST";
  request.url = std::string(webhook_host) + std::to_string(port) + std::string(webhook_path);
  request.redirects = net::RedirectPolicy::none;
  request.total_timeout = total_timeout;
  // The client refuses a value with line breaks or other control characters,
  // so a crafted secret cannot add headers of its own to the request.
  request.headers.add("X-Webhook-Secret", std::move(secret));
  request.headers.add("Content-Type", "application/json");
  request.body = incoming_request_body(body);

  auto reply = co_await fetch_gateway_reply(runtime, std::move(request), reply_limit);
  if (!reply) co_return std::unexpected("发送到 Dezavavi 失败: " + reply.error().text);

  // A body that broke off or grew too large counts as empty: the status
  // alone says whether the gateway took the message.
  const std::string status = net::status_text(reply->status);
  const std::string& text = reply->text;
  if (reply->status >= 200 && reply->status <= 299) {
    spdlog::info("{}✅ DezaVavi 消息发送成功: {} - {}", log_prefix, status, text);
    co_return std::expected<void, std::string>{};
  }
  spdlog::info("{}❌ DezaVavi 消息发送失败: {} - {}", log_prefix, status, text);
  co_return std::unexpected("[DezaVavi Backend] DezaVavi 返回错误: " + status + " - " + text);
}

}  // namespace kestro::bridge
