/*
 * Turns JSON values into typed skill and security records, accepting each record as an object with
 * named keys or as an array with fixed positions. The list readers pass every element through the
 * matching single-record reader. The first mismatch ends the reading with a text from the
 * reader_texts helpers, so a caller gets either a complete result or one error, never a partial
 * record.
 */
#include "gateway/skill_records.hpp"

#include <array>

#include "gateway/reader_texts.hpp"

namespace kestro::gateway {
namespace {

using Error = std::unexpected<std::string>;
using util::Json;

// One bad item fails the whole list, and the items already read are dropped. The error is the
// item's own text and does not tell its index.
template <class T, class Read>
std::expected<std::vector<T>, std::string> read_list(const Json& value, Read&& read) {
  if (!value.is_array()) return Error(invalid_type_text(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto r = read(item);
    if (!r) return Error(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

std::expected<std::optional<std::string>, std::string> read_optional_text(const Json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return Error(invalid_type_text(v, "a string"));
  return std::optional<std::string>{v.get<std::string>()};
}

}  // namespace

std::expected<core::SkillInfo, std::string> skill_info_from_json(const Json& value) {
  core::SkillInfo info;
  if (value.is_object()) {
    // Tracked apart from the value, because an empty skill_id string is accepted and must not
    // count as missing.
    bool has_id = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "skill_id") {
        if (!it.value().is_string()) return Error(invalid_type_text(it.value(), "a string"));
        info.skill_id = it.value().get<std::string>();
        // Other keys fall through both branches and are ignored, so extra members do not fail the
        // record.
        has_id = true;
      } else if (it.key() == "data_url") {
        auto url = read_optional_text(it.value());
        if (!url) return Error(url.error());
        info.data_url = std::move(*url);
      }
    }
    if (!has_id) return Error(missing_field_text("skill_id"));
    return info;
  }
  if (value.is_array()) {
    const std::size_t n = value.size();
    constexpr std::string_view short_text = "struct SkillInfo with 2 elements";
    // Elements are checked in order, each for presence and then type, before any surplus is
    // refused. So [5] fails on the type of its first element, ["a"] on its length of 1, and ["a",
    // null, 0] on its length of 3.
    if (n < 1) return Error(invalid_length_text(n, short_text));
    if (!value[0].is_string()) return Error(invalid_type_text(value[0], "a string"));
    info.skill_id = value[0].get<std::string>();
    if (n < 2) return Error(invalid_length_text(n, short_text));
    // The second position must be present even when there is no address: ["a", null] is valid,
    // while ["a"] is not.
    auto url = read_optional_text(value[1]);
    if (!url) return Error(url.error());
    info.data_url = std::move(*url);
    if (n > 2) return Error(invalid_length_text(n, "fewer elements in array"));
    return info;
  }
  return Error(invalid_type_text(value, "struct SkillInfo"));
}

std::expected<std::vector<core::SkillInfo>, std::string> skill_infos_from_json(const Json& value) {
  return read_list<core::SkillInfo>(value, skill_info_from_json);
}

std::expected<core::SecurityItem, std::string> security_item_from_json(const Json& value) {
  core::SecurityItem item;
  static constexpr std::array<std::string_view, 5> text_keys = {"id", "title", "command", "description",
                                                                "risk_level"};
  // Runs parallel to text_keys: index i names the key and the member it fills, and the array form
  // uses the same index as its position. Reordering one list without the other would store texts
  // in the wrong members.
  std::array<std::string*, 5> texts = {&item.id, &item.title, &item.command, &item.description, &item.risk_level};
  auto read_enabled = [&](const Json& v) -> std::expected<void, std::string> {
    if (!v.is_boolean()) return Error(invalid_type_text(v, "a boolean"));
    item.enabled = v.get<bool>();
    return {};
  };

  if (value.is_object()) {
    // Slots 0 to 4 follow text_keys and slot 5 stands for enabled.
    std::array<bool, 6> seen{};
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < text_keys.size(); ++i) {
        if (it.key() != text_keys[i]) continue;
        if (!it.value().is_string()) return Error(invalid_type_text(it.value(), "a string"));
        *texts[i] = it.value().get<std::string>();
        seen[i] = true;
      }
      if (it.key() == "enabled") {
        if (auto r = read_enabled(it.value()); !r) return Error(r.error());
        seen[5] = true;
      }
    }
    // Missing keys are reported in the order of text_keys, whatever the order in the input: an
    // object holding only title fails on id.
    for (std::size_t i = 0; i < text_keys.size(); ++i)
      if (!seen[i]) return Error(missing_field_text(text_keys[i]));
    if (!seen[5]) return Error(missing_field_text("enabled"));
    return item;
  }
  if (value.is_array()) {
    const std::size_t n = value.size();
    constexpr std::string_view short_text = "struct SecurityItem with 6 elements";
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i >= n) return Error(invalid_length_text(n, short_text));
      if (!value[i].is_string()) return Error(invalid_type_text(value[i], "a string"));
      *texts[i] = value[i].get<std::string>();
    }
    // The loop has proved five elements, so this guards the access to value[5]: an array of
    // exactly five texts fails here.
    if (n < 6) return Error(invalid_length_text(n, short_text));
    if (auto r = read_enabled(value[5]); !r) return Error(r.error());
    if (n > 6) return Error(invalid_length_text(n, "fewer elements in array"));
    return item;
  }
  return Error(invalid_type_text(value, "struct SecurityItem"));
}

std::expected<std::vector<core::SecurityItem>, std::string> security_items_from_json(const Json& value) {
  return read_list<core::SecurityItem>(value, security_item_from_json);
}

}  // namespace kestro::gateway
