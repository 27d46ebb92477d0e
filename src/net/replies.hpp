// Building the replies route handlers give back: plain text, JSON, and the
// cross-origin headers of pages served from another origin.
#pragma once

#include <string>
#include <string_view>

#include "net/http_message.hpp"
#include "util/json.hpp"

namespace kestro::net {

inline constexpr std::string_view text_content_type = "text/plain; charset=utf-8";
inline constexpr std::string_view json_content_type = "application/json";

// The server's refusal of a request body over its limit (413), also the text
// that a JSON route's clients expect for it.
inline constexpr std::string_view body_too_large_text = "Failed to buffer the request body: length limit exceeded";

Response text_reply(http::status status, std::string text);

// The value as compact JSON, "application/json".
Response json_reply(http::status status, const util::Json& value);
Response json_reply(http::status status, const util::OrderedJson& value);

// Adds `Vary: Origin` and `Access-Control-Allow-Origin: <origin>`, in this
// order, after the headers the reply already has. `origin` must be one the
// caller accepted: it is sent back as given.
void add_cors_headers(Response& response, std::string_view origin);

// 200 with an empty body and, in this order, Vary, Access-Control-Allow-Origin,
// Access-Control-Allow-Methods and Access-Control-Allow-Headers.
Response cors_preflight_reply(std::string_view origin, std::string_view allow_methods = "GET, POST, OPTIONS",
                              std::string_view allow_headers = "Content-Type");

}  // namespace kestro::net
