/*
 * Typed readers over one command's JSON arguments. Each reader looks its key up, checks the JSON
 * type before converting, and hands a failure back as the error side of std::expected, worded by
 * `missing` or `invalid`. Callers can therefore pass the error text straight on as the command's
 * answer.
 */
#include "shell/command_args.hpp"

#include <fmt/format.h>

namespace kestro::shell {

std::string CommandArgs::invalid(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

// Goes through `invalid`, so the key and the command each appear twice: key `url` of command
// `open` gives "invalid args `url` for command `open`: command open missing required key url".
std::string CommandArgs::missing(std::string_view key) const {
  return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

std::expected<std::string, std::string> CommandArgs::text(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing(key));
  if (!v->is_string()) return std::unexpected(invalid(key, util::invalid_type_text(*v, "a string")));
  return v->get<std::string>();
}

std::expected<std::string, std::string> CommandArgs::path(std::string_view key) const {
  auto value = text(key);
  // Errors from `text` pass through unchanged. The search covers the string's whole length, so a
  // NUL in the middle is found as well.
  if (value && value->find('\0') != std::string::npos) return std::unexpected(invalid(key, "a path holds no NUL byte"));
  return value;
}

std::expected<bool, std::string> CommandArgs::boolean(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing(key));
  if (!v->is_boolean()) return std::unexpected(invalid(key, util::invalid_type_text(*v, "a boolean")));
  return v->get<bool>();
}

std::expected<std::uint16_t, std::string> CommandArgs::u16(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing(key));
  // Integers only: 30789.0 and "30789" are refused like -1 and 70000.
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    // 65535 is the largest value that fits; 65536 would wrap to 0 in the cast, so the range is
    // checked first.
    if (n <= 65535) return static_cast<std::uint16_t>(n);
    return std::unexpected(invalid(key, fmt::format("invalid value: integer `{}`, expected u16", n)));
  }
  // Non-negative numbers held as unsigned have already returned, so this branch sees signed ones:
  // -1 fails the lower bound here.
  if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    if (n >= 0 && n <= 65535) return static_cast<std::uint16_t>(n);
    return std::unexpected(invalid(key, fmt::format("invalid value: integer `{}`, expected u16", n)));
  }
  return std::unexpected(invalid(key, util::invalid_type_text(*v, "u16")));
}

std::expected<std::vector<std::string>, std::string> CommandArgs::text_list(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing(key));
  if (!v->is_array()) return std::unexpected(invalid(key, util::invalid_type_text(*v, "a sequence")));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    // One item of another type fails the whole list, so a caller never gets a partial one. An
    // empty array is valid and gives an empty list.
    if (!item.is_string()) return std::unexpected(invalid(key, util::invalid_type_text(item, "a string")));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<Json, std::string> CommandArgs::any(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing(key));
  // A key that is present with the value null succeeds and yields JSON null; only an absent key is
  // an error.
  return *v;
}

std::expected<std::optional<std::string>, std::string> CommandArgs::optional_text(std::string_view key) const {
  const Json* v = find(key);
  // Null counts as absent here, unlike in `text`, where it is a type error. A wrong type still
  // fails, so callers check the outer result first and then the inner optional.
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(invalid(key, util::invalid_type_text(*v, "a string")));
  return std::optional<std::string>{v->get<std::string>()};
}

std::expected<std::optional<bool>, std::string> CommandArgs::optional_boolean(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<bool>{};
  if (!v->is_boolean()) return std::unexpected(invalid(key, util::invalid_type_text(*v, "a boolean")));
  return std::optional<bool>{v->get<bool>()};
}

}  // namespace kestro::shell
