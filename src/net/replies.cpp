/*
 * Looks up header fields and builds the Response values that handlers return. Each builder starts
 * from an empty Response and fills in the status, the headers and, where there is one, the body.
 * No length is set here, because framing belongs to the code that sends the reply.
 */
#include "net/replies.hpp"

#include <boost/beast/http/field.hpp>

namespace kestro::net {
// Field names match without regard to case. The view points into `fields`, so it must not be used
// after that field is changed or erased.
std::optional<std::string_view> header_value(const http::fields& fields, std::string_view name) {
  auto it = fields.find(to_beast_view(name));
  if (it == fields.end()) return std::nullopt;
  return to_std_view(it->value());
}

// Compares Beast's field ids rather than text and returns the first match in order.
std::optional<std::string_view> header_value(const http::fields& fields, http::field name) {
  for (const auto& field : fields)
    if (field.name() == name) return to_std_view(field.value());
  return std::nullopt;
}

Response text_reply(http::status status, std::string text) {
  Response response;
  response.status = status;
  response.headers.set(http::field::content_type, to_beast_view(text_content_type));
  response.body = std::move(text);
  return response;
}

Response json_reply(http::status status, const util::Json& value) {
  Response response;
  response.status = status;
  response.headers.set(http::field::content_type, to_beast_view(json_content_type));
  response.body = util::to_json_text(value);
  return response;
}

Response json_reply(http::status status, const util::OrderedJson& value) {
  Response response;
  response.status = status;
  response.headers.set(http::field::content_type, to_beast_view(json_content_type));
  response.body = util::to_json_text(value);
  return response;
}

void add_cors_headers(Response& response, std::string_view origin) {
  // insert adds a line and keeps those already there, so a Vary set by the handler survives; set
  // would replace it.
  response.headers.insert(http::field::vary, "Origin");
  response.headers.insert(http::field::access_control_allow_origin, to_beast_view(origin));
}

Response cors_preflight_reply(std::string_view origin, std::string_view allow_methods, std::string_view allow_headers) {
  Response response;
  response.status = http::status::ok;
  add_cors_headers(response, origin);
  response.headers.insert(http::field::access_control_allow_methods, to_beast_view(allow_methods));
  response.headers.insert(http::field::access_control_allow_headers, to_beast_view(allow_headers));
  return response;
}

}  // namespace kestro::net
