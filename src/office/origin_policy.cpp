/*
 * Decides from the Origin header whether a page gets a reply, and shapes the reply to match.
 * check_origin does the deciding; the CORS builders call it first and return its refusal as plain
 * text, or add the headers for the accepted value. It reads nothing but the request's headers, so
 * a handler can run it before doing any work and again through a builder.
 */
#include "office/origin_policy.hpp"

#include "net/replies.hpp"
#include "shell/origins.hpp"

namespace kestro::office {
namespace {

std::array<std::string_view, 4> make_allowed() {
  return {shell::own_origins[0], shell::own_origins[1], shell::development_origins[0],
          shell::development_origins[1]};
}

bool well_formed(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

}  // namespace

const std::array<std::string_view, 4>& allowed_origins() {
  static const auto allowed = make_allowed();
  return allowed;
}

std::expected<std::string_view, OriginRefusal> check_origin(const http::fields& headers) {
  auto origin = net::header_value(headers, http::field::origin);
  if (!origin) return std::unexpected(OriginRefusal{http::status::forbidden, std::string(origin_missing_text)});
  // Comes before the comparison, so the refusal text below repeats nothing but tabs and printable
  // ASCII.
  if (!well_formed(*origin))
    return std::unexpected(OriginRefusal{http::status::bad_request, std::string(origin_malformed_text)});
  for (auto allowed : allowed_origins())
    if (*origin == allowed) return *origin;
  return std::unexpected(OriginRefusal{http::status::forbidden, std::string(origin_refused_prefix) + std::string(*origin)});
}

net::Response refusal_reply(const OriginRefusal& refusal) { return net::text_reply(refusal.status, refusal.message); }

net::Response reply_with_cors(const http::fields& headers, net::Response reply) {
  // The reply is already built here: a refusal drops it but undoes nothing, so a route that
  // changes data checks first, as replace_list does.
  auto origin = check_origin(headers);
  if (!origin) return refusal_reply(origin.error());
  net::add_cors_headers(reply, *origin);
  return reply;
}

net::Response json_with_cors(const http::fields& headers, const util::Json& value) {
  return reply_with_cors(headers, net::json_reply(http::status::ok, value));
}

net::Response cors_preflight(const http::fields& headers) {
  auto origin = check_origin(headers);
  if (!origin) return refusal_reply(origin.error());
  return net::cors_preflight_reply(*origin);
}

}  // namespace kestro::office
