// Which pages may use the office server's routes: our own pages (both forms
// of our origin) and the development UI server, compared byte for byte. A
// refusal is plain text and carries no CORS header; only accepted replies do.
#pragma once

#include "net/http_message.hpp"
#include "util/json.hpp"

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace kestro::office {

namespace http = net::http;

inline constexpr std::string_view origin_missing_text = "缺少 Origin 头";
inline constexpr std::string_view origin_malformed_text = "Origin 头格式非法";
inline constexpr std::string_view origin_refused_prefix = "不允许的跨域来源: ";

// Our own origins first, then the two development origins.
const std::array<std::string_view, 4>& allowed_origins();

struct OriginRefusal {
  http::status status;
  std::string message;
};

// The accepted Origin value (the same bytes are echoed back), or the refusal.
// The value is a view into `headers`, which must outlive it.
std::expected<std::string_view, OriginRefusal> check_origin(const http::fields& headers);

net::Response refusal_reply(const OriginRefusal& refusal);

// The refusal, or 200 with the value as compact JSON, `Vary` and
// `Access-Control-Allow-Origin`.
net::Response json_with_cors(const http::fields& headers, const util::Json& value);

// The refusal, or `reply` with `Vary` and `Access-Control-Allow-Origin`.
net::Response reply_with_cors(const http::fields& headers, net::Response reply);

// The refusal, or 200 with an empty body, `Vary`, `Access-Control-Allow-Origin`,
// `Access-Control-Allow-Methods` and `Access-Control-Allow-Headers`.
net::Response cors_preflight(const http::fields& headers);

}  // namespace kestro::office
