// Reading a request body as JSON, with the refusals JSON routes answer when
// that fails. Their order and texts are what the clients of those routes rely
// on, and every refusal is plain text without CORS headers:
//
//   415  no JSON content type ("application/json" or "application/<x>+json",
//        parameters allowed), checked before the body is read
//   413  body over the server's limit (the server's own refusal, see replies.hpp)
//   400  the body is not well-formed JSON (an empty body included)
//   422  well-formed JSON that is not what the route reads
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "net/http_message.hpp"
#include "util/json.hpp"

namespace kestro::net {

inline constexpr std::string_view json_content_type_refusal_text =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view json_syntax_refusal_prefix = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view json_data_refusal_prefix =
    "Failed to deserialize the JSON body into the target type: ";

// Documents nested deeper than this are refused as malformed: later
// recursive processing of a hostile document must not exhaust the stack.
inline constexpr std::size_t json_body_max_depth = util::json_max_depth;

bool is_json_content_type(std::string_view content_type);

// 415 unless the request declares a JSON content type. Fits a route's
// RouteOptions::before_body, so the refusal comes before the body is read.
std::optional<Response> require_json_content_type(const Request& request);

struct JsonDuplicateKey {
  std::string object_path;  // path of the object holding it, "" for the top level
  std::string key;
};

struct JsonBody {
  util::Json value;                              // for a key given twice, the later value
  std::vector<JsonDuplicateKey> duplicate_keys;  // in document order

  // The first key given twice in the object at `object_path`. Records read
  // from an object refuse duplicates; free-form values keep the later one.
  std::optional<std::string_view> duplicate_key_in(std::string_view object_path) const;
};

// What happens to content after the first complete JSON value.
enum class TrailingContent {
  refuse,  // anything but white space makes the body malformed
  ignore,  // not examined
};

// Parses `bytes` as JSON; the error is the reader's description with its
// position ("parse error at line 1, column 3: ...").
std::expected<JsonBody, std::string> parse_json_body(std::string_view bytes, TrailingContent trailing);

struct JsonDataError {
  std::string path;     // where the faulty value sits ("session_id", "messages[0].role"), empty for the document
  std::string message;  // "invalid type: null, expected a string"
};

// "<path>: <message>", or the message alone when the path is empty.
std::string json_data_error_text(const JsonDataError& error);

Response json_content_type_refusal();                        // 415
Response json_syntax_refusal(std::string_view description);  // 400
Response json_data_refusal(const JsonDataError& error);      // 422

// The whole extraction for a handler: the content type, the parse, then
// `decode` (const JsonBody& -> std::expected<T, JsonDataError>). The body
// limit is the server's (ServerLimits::body_limit) and has already been applied.
template <class Decode>
auto read_json_body(const Request& request, Decode&& decode, TrailingContent trailing = TrailingContent::refuse)
    -> std::expected<typename std::invoke_result_t<Decode&, const JsonBody&>::value_type, Response> {
  if (auto refusal = require_json_content_type(request)) return std::unexpected(std::move(*refusal));
  auto body = parse_json_body(request.body, trailing);
  if (!body) return std::unexpected(json_syntax_refusal(body.error()));
  auto value = decode(std::as_const(*body));
  if (!value) return std::unexpected(json_data_refusal(value.error()));
  return std::move(*value);
}

}  // namespace kestro::net
