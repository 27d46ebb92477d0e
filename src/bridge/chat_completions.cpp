#include "bridge/chat_completions.hpp"

#include <cstdio>

#include "bridge/gateway_reply.hpp"
#include "bridge/gateway_stream.hpp"
#include "bridge/openai_records.hpp"
#include "net/status_text.hpp"

namespace kestro::bridge {
namespace {

bool is_success(int status) { return status >= 200 && status <= 299; }

std::string whole_reply_result(const std::string& body) {
  auto response = read_openai_response(body);
  if (!response) {
    const std::string line = "解析Gateway响应失败: " + response.error().message + ", 响应内容: " + body + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return body;
  }
  if (response->choices.empty()) return completion_result_text("收到空响应");
  return completion_result_text(response->choices.front().message.content);
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> send_to_gateway(util::Runtime& runtime, std::string data,
                                                                         std::string token, CompletionsTarget target) {
  auto request = read_openai_request(data);
  if (!request) co_return std::unexpected("解析请求数据失败: " + request.error().message);

  net::HttpRequest outgoing;
  outgoing.method = "POST";
  outgoing.url = std::move(target.url);
  outgoing.total_timeout = target.timeout;
  // The client sends these to the first origin only: libcurl drops a custom
  // Authorization header once a redirect leads to another host, port or
  // scheme, and follows http and https targets alone. A token with a line
  // break or another control character is refused before anything is sent.
  outgoing.headers.add("Content-Type", "application/json");
  outgoing.headers.add("Authorization", "Bearer " + token);
  outgoing.body = write_openai_request(*request);

  auto reply = co_await fetch_gateway_reply(runtime, std::move(outgoing), target.reply_limit);
  if (!reply) co_return std::unexpected("发送请求到Gateway失败: " + reply.error().text);
  if (!is_success(reply->status)) {
    const std::string body = reply->body_error ? std::string("无法读取错误响应") : reply->text;
    co_return std::unexpected("Gateway响应失败: " + net::status_text(reply->status) + " - " + body);
  }
  if (reply->body_error) co_return std::unexpected("读取Gateway响应失败: " + reply->body_error->text);
  const std::string& body = reply->text;
  if (request->stream) co_return collect_gateway_stream(body);
  co_return whole_reply_result(body);
}

}  // namespace kestro::bridge
