// Hands one user message to the gateway's webhook. The port and the secret
// come from the gateway's configuration at every call; the agent's replies
// come back later through the callback server.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "bridge/bridge_endpoints.hpp"
#include "bridge/incoming_message.hpp"
#include "util/asio.hpp"
#include "util/runtime.hpp"

namespace kestro::bridge {

// Succeeds on a 2xx status. Fails with "发送到 Dezavavi 失败: " and the
// client's cause when no answer arrives (a secret that cannot be a header
// value included), or with "[DezaVavi Backend] DezaVavi 返回错误: <status> - <body>"
// for any other status; redirects are answers, never followed. The whole
// exchange ends after `total_timeout` (the client's "timeout" text). A reply
// body that breaks off, or is longer than `reply_limit`, counts as empty.
asio::awaitable<std::expected<void, std::string>> send_message(util::Runtime& runtime, SendMessageArgs args,
                                                               std::chrono::milliseconds total_timeout,
                                                               std::uint64_t reply_limit = webhook_reply_limit);

}  // namespace kestro::bridge
