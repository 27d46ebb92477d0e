#include "util/json.hpp"

#include <fmt/format.h>

namespace kestro::util {
namespace {

bool starts_with_bom(std::string_view text) {
  return text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
         static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF;
}

// Whether the arrays and objects of `text` nest deeper than `limit`, counted
// as the parser counts them in a valid document (brackets in strings are
// text). Judged before the parse: the parser keeps its own stack, but what
// reads the value later recurses once a level; and a parser callback that
// counted as it went would make every parse several times slower.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

template <class J>
std::expected<J, std::string> parse_strict(std::string_view text) {
  if (starts_with_bom(text)) return std::unexpected(std::string("unexpected byte-order mark at line 1 column 1"));
  if (nests_deeper_than(text, json_max_depth))
    return std::unexpected("recursion limit exceeded: nesting deeper than " + std::to_string(json_max_depth) + " levels");
  J value = J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    // Parse again with exceptions to obtain the parser's own description.
    try {
      J ignored = J::parse(text.begin(), text.end());
      (void)ignored;
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    return std::unexpected(std::string("invalid JSON"));
  }
  return value;
}

template <class J>
const J* find_in(const J& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace

std::expected<Json, std::string> parse_json(std::string_view text) { return parse_strict<Json>(text); }
std::expected<OrderedJson, std::string> parse_ordered_json(std::string_view text) {
  return parse_strict<OrderedJson>(text);
}

const Json* find_member(const Json& value, std::string_view key) { return find_in(value, key); }
const OrderedJson* find_member(const OrderedJson& value, std::string_view key) { return find_in(value, key); }

std::string to_json_text(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}
std::string to_json_text(const OrderedJson& value, int indent) {
  return value.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: {
      double d = value.get<double>();
      std::string text = fmt::format("{}", d);
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case Json::value_t::string: return fmt::format("string {}", value.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unknown value";
  }
}

std::string invalid_type_text(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected);
}

}  // namespace kestro::util
