/*
 * Picks the executable version for an application version from a JSON table. get_zoduz_version has
 * the text read strictly into a map, collects the keys that fit the platform and list the
 * application version, and returns the version part of the newest. The reader stops at the first
 * thing of the wrong shape. Log lines go out through report_log, so a failed send does not fail
 * the look-up.
 */
#include "zoduz/version_mapping.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "util/json.hpp"
#include "zoduz/debug_quote.hpp"
#include "zoduz/zoduz_events.hpp"

namespace kestro::zoduz {
namespace {

constexpr std::string_view record_name = "struct ZoduzVersionMappingConfig";
constexpr std::string_view field_name = "version_mapping";

// How often the top-level object names the field. The DOM keeps only the
// last of several equal keys, so a duplicate has to be seen while parsing.
int top_level_field_count(std::string_view text) {
  int count = 0;
  util::Json::parser_callback_t watch = [&](int depth, util::Json::parse_event_t event, util::Json& parsed) {
    // Keys of the outermost object arrive at depth 1, so the same name used deeper, as a key
    // inside the mapping itself, is not counted. The comparison sees the decoded key, so one
    // written with escapes counts too.
    if (event == util::Json::parse_event_t::key && depth == 1 && parsed.is_string() &&
        parsed.get_ref<const std::string&>() == field_name)
      ++count;
    return true;
  };
  // The caller has already parsed this text with success; this second pass runs only for the
  // callback's count.
  const auto parsed = util::Json::parse(text, watch, /*allow_exceptions=*/false);
  (void)parsed;
  return count;
}

std::expected<std::map<std::string, std::vector<std::string>>, std::string> read_map(const util::Json& value) {
  if (!value.is_object()) return std::unexpected(util::invalid_type_text(value, "a map"));
  std::map<std::string, std::vector<std::string>> map;
  // The first wrong type ends the read and no partial map is returned. An empty list is accepted;
  // its key then matches no application version.
  for (const auto& [key, list] : value.items()) {
    if (!list.is_array()) return std::unexpected(util::invalid_type_text(list, "a sequence"));
    std::vector<std::string> versions;
    for (const auto& element : list) {
      if (!element.is_string()) return std::unexpected(util::invalid_type_text(element, "a string"));
      versions.push_back(element.get<std::string>());
    }
    map[key] = std::move(versions);
  }
  return map;
}

// The pieces of a version text that are unsigned 32-bit decimal numbers.
std::vector<std::uint32_t> version_numbers(std::string_view text) {
  // One leading plus is accepted, so "+5" gives 5, while "-5" and "++5" are dropped. "3a" is
  // dropped because parsing stops before its end, and 4294967296 because it overflows. Later
  // pieces move up into the gap: "1.x.3" gives 1, 3.
  std::vector<std::uint32_t> numbers;
  for (;;) {
    auto dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    if (piece.starts_with('+')) piece.remove_prefix(1);
    std::uint32_t value = 0;
    if (!piece.empty() && piece.front() != '+' && piece.front() != '-') {
      auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
      if (ec == std::errc() && end == piece.data() + piece.size()) numbers.push_back(value);
    }
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return numbers;
}

std::string list_text(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(list[i]);
  }
  return out + "]";
}

}  // namespace

const std::map<std::string, std::string>& embedded_archive_sha256() {
  static const std::map<std::string, std::string> digests;
  return digests;
}

std::expected<core::ZoduzVersionMappingConfig, std::string> read_version_mapping(std::string_view text) {
  auto parsed = util::parse_json(text);
  if (!parsed) return std::unexpected(parsed.error());
  const util::Json& value = *parsed;

  const util::Json* map_value = nullptr;
  // The record may also be written as an array holding its one field by position:
  // [{"kestro-windows-1.0.2": ["1.0.8"]}] reads like the object form. An empty array fails with
  // "invalid length 0".
  if (value.is_array()) {
    if (value.size() != 1)
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected " +
                             std::string(record_name) + " with 1 element");
    map_value = &value[0];
  } else if (value.is_object()) {
    // Tested before the look-up, since find_member works on the DOM, where a repeated field shows
    // only once.
    const int count = top_level_field_count(text);
    if (count > 1) return std::unexpected("duplicate field `" + std::string(field_name) + "`");
    map_value = util::find_member(value, field_name);
    if (!map_value) return std::unexpected("missing field `" + std::string(field_name) + "`");
  } else {
    return std::unexpected(util::invalid_type_text(value, record_name));
  }

  auto map = read_map(*map_value);
  if (!map) return std::unexpected(map.error());
  return core::ZoduzVersionMappingConfig{std::move(*map)};
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const auto x = version_numbers(a);
  const auto y = version_numbers(b);
  // The shorter version is filled up with zeros. 1.10 against 1.9 is decided by 10 > 9; 1.0
  // against 1.0.0 compares 0 with 0 in the third place. Equal therefore does not mean the same
  // text, and a text without numbers equals "0".
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const std::uint32_t p = i < x.size() ? x[i] : 0;
    const std::uint32_t q = i < y.size() ? y[i] : 0;
    if (p != q) return p <=> q;
  }
  return std::strong_ordering::equal;
}

std::expected<core::ZoduzVersionMappingConfig, std::string> load_version_mapping(shell::App& app,
                                                                                  std::string_view text) {
  auto config = read_version_mapping(text);
  if (!config) return std::unexpected("解析版本映射配置失败: " + config.error());
  report_log(app, "DEBUG", "成功获取版本映射配置");
  return config;
}

std::expected<std::string, std::string> get_zoduz_version(shell::App& app, std::string_view mapping_text,
                                                          const std::string& app_version, const std::string& os_arch) {
  auto config = load_version_mapping(app, mapping_text);
  if (!config) return std::unexpected(config.error());
  report_log(app, "DEBUG", "开始查找 Zoduz 可执行文件版本映射 - 应用版本: " + app_version + ", 操作系统/架构: " + os_arch);

  // What follows this prefix is taken as the version, so os_arch must name the platform in full:
  // "windows" turns "kestro-windows-1.0.2" into "1.0.2", but "macos" alone would leave
  // "aarch64-1.0.1".
  const std::string prefix = "kestro-" + os_arch + "-";
  struct Match {
    std::string version;
    std::string key;
  };
  std::vector<Match> matches;
  for (const auto& [key, list] : config->version_mapping) {
    if (!key.starts_with(prefix)) continue;
    if (std::find(list.begin(), list.end(), app_version) == list.end()) continue;
    std::string version = key.substr(prefix.size());
    report_log(app, "INFO",
               "找到匹配的版本映射 - 键: " + key + ", 可执行文件版本: " + version + ", 支持的应用版本: " + list_text(list));
    matches.push_back({std::move(version), key});
  }

  const std::string not_found =
      "未找到应用版本 " + app_version + " (操作系统/架构: " + os_arch + ") 对应的 Zoduz 可执行文件版本映射";
  if (matches.empty()) {
    // No default version exists, so the warning promises none: the look-up fails right after it.
    report_log(app, "WARN", not_found);
    return std::unexpected(not_found);
  }

  // Newest first. Versions that compare equal, such as 1.0 and 1.0.0, keep the map's key order, so
  // the choice between them is the same on each run.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const Match& a, const Match& b) { return compare_versions(a.version, b.version) > 0; });
  const Match& newest = matches.front();
  report_log(app, "INFO",
             "找到版本映射: 应用版本 " + app_version + " (OS/Arch: " + os_arch + ") -> Zoduz 可执行文件版本 " +
                 newest.version + " (从 " + std::to_string(matches.size()) + " 个匹配的版本中选择最新)");
  return newest.version;
}

}  // namespace kestro::zoduz
