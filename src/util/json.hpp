// JSON helpers shared by every layer.
//
// `Json` keeps object keys sorted by byte (what the gateway configuration and
// stored values need); `OrderedJson` keeps declaration order for records whose
// field order is visible to a reader.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kestro::util {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Nesting deeper than this is refused as malformed ("recursion limit
// exceeded"): writing a value out recurses once a level, and a hostile
// document must not exhaust the stack of whoever saves it back.
inline constexpr std::size_t json_max_depth = 128;

// Parses one JSON document. Refuses a UTF-8 byte-order mark (a strict reader
// never skips one silently), trailing content and nesting deeper than
// `json_max_depth`. The error text names the position the way the parser
// reports it.
std::expected<Json, std::string> parse_json(std::string_view text);
std::expected<OrderedJson, std::string> parse_ordered_json(std::string_view text);

// Member lookup that never inserts: null when `value` is not an object or
// has no such key.
const Json* find_member(const Json& value, std::string_view key);
const OrderedJson* find_member(const OrderedJson& value, std::string_view key);

// Describes a value the way a strict record reader names what it found:
// `string "x"`, `integer `5``, `floating point `3.5``, `boolean `true``,
// `null`, `map`, `sequence`.
std::string describe_json_value(const Json& value);

// Compact JSON text. Invalid UTF-8 in strings becomes U+FFFD instead of
// failing, so a stray byte from a file or a peer never loses a whole answer.
std::string to_json_text(const Json& value, int indent = -1);
std::string to_json_text(const OrderedJson& value, int indent = -1);

// "invalid type: <found>, expected <what>"
std::string invalid_type_text(const Json& found, std::string_view expected);

}  // namespace kestro::util
