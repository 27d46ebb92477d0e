// POST /callback: each agent reply in the gateway's callback becomes one
// chat message for the pages, sent as "zoduz_message" then "dezavavi_message"
// to every window, then "chat_callback_success" to home_panel.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/http_message.hpp"
#include "shell/app.hpp"

namespace kestro::bridge {

inline constexpr std::string_view browser_callback_refusal_text = "回调请求不接受带 Origin 头的浏览器请求";

// Checked before the body is read. Browsers send Origin with every cross-site
// POST and the gateway never does, so a request that carries one is a web
// page trying to put messages in front of the user: 403.
std::optional<net::Response> refuse_browser_callback(const net::Request& request);

// 400 "读取请求体失败: <error>" with its error line, for a body that could
// not be read.
net::Response refuse_unreadable_callback(const std::string& error);

// The body as text for a refusal and its log lines: invalid UTF-8 shown as
// U+FFFD, and no more than the echo limit, marked when cut.
std::string callback_body_echo(std::string_view body);

// 200 "OK", or 422 "无效的 JSON 格式: <error>. 请求体: <echo>" with no event sent.
asio::awaitable<net::Response> handle_callback(shell::App& app, net::Request request);

}  // namespace kestro::bridge
