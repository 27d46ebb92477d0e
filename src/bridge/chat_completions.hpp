// Asks the gateway for one chat completion and hands the page one
// normalised result text, from a whole reply or a streamed one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "bridge/bridge_endpoints.hpp"
#include "util/asio.hpp"
#include "util/runtime.hpp"

namespace kestro::bridge {

struct CompletionsTarget {
  std::string url{default_completions_url};
  std::chrono::milliseconds timeout = completions_timeout;  // the whole exchange
  std::uint64_t reply_limit = completions_reply_limit;      // bytes of the reply's body
};

// `data` is the JSON text of an OpenAIRequest; `token` goes out as
// "Authorization: Bearer <token>", never to another origin on a redirect.
// The result is the completion result text, or the body unchanged for a
// whole reply that is not an OpenAIResponse (with one line on standard error).
// A body longer than the target's limit is a reply that could not be read.
asio::awaitable<std::expected<std::string, std::string>> send_to_gateway(util::Runtime& runtime, std::string data,
                                                                         std::string token,
                                                                         CompletionsTarget target = {});

}  // namespace kestro::bridge
