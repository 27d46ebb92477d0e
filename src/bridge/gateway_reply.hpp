// One reply of the gateway read whole, up to a limit. The status decides
// what a reply means, so a body that breaks off after the head has arrived,
// or grows past the limit, leaves the status standing: the caller learns both.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "net/http_client.hpp"
#include "util/asio.hpp"
#include "util/runtime.hpp"

namespace kestro::bridge {

struct GatewayReply {
  int status = 0;
  // The body as text, decoded by the charset its Content-Type names; empty
  // when the body could not be read whole.
  std::string text;
  // Why the body could not be read whole (broken off, timed out, too large).
  std::optional<net::HttpError> body_error;
};

// Fails only when no reply head arrived. A body is never held past
// `body_limit` bytes: the transfer stops there.
asio::awaitable<std::expected<GatewayReply, net::HttpError>> fetch_gateway_reply(util::Runtime& runtime,
                                                                                 net::HttpRequest request,
                                                                                 std::uint64_t body_limit);

}  // namespace kestro::bridge
