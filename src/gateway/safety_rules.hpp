// The text of the safety-executor skill: the sample SKILL.md with one
// section per switched-off rule and the list of prohibitions filled in
// between its two tag pairs.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.hpp"
#include "util/asio.hpp"
#include "util/runtime.hpp"

namespace kestro::gateway {

inline constexpr std::string_view safety_sample_path = "/kestro/skills/safety-executor/SKILL.md";

inline constexpr std::string_view operations_open_tag = "<CONTROLLED_OPERATIONS>";
inline constexpr std::string_view operations_close_tag = "</CONTROLLED_OPERATIONS>";
inline constexpr std::string_view principles_open_tag = "<HIGH_RISK_PRINCIPLES>";
inline constexpr std::string_view principles_close_tag = "</HIGH_RISK_PRINCIPLES>";

// The disabled items by level; other levels belong to no group.
struct RiskGroups {
  std::vector<core::SecurityItem> extreme, high, medium, low;
};

RiskGroups group_by_risk(const std::vector<core::SecurityItem>& disabled);

std::string render_controlled_operations(const std::vector<core::SecurityItem>& disabled, const RiskGroups& groups);
std::string render_high_risk_principles(const std::vector<core::SecurityItem>& extreme,
                                        const std::vector<core::SecurityItem>& high);

// The standard-error lines of one region's injection.
struct InjectionLog {
  std::string_view open_found;     // one {} for the byte offset
  std::string_view close_found;    // one {} for the byte offset
  std::string_view injected;
  std::string_view close_missing;
  std::string_view open_missing;
};

extern const InjectionLog operations_log;
extern const InjectionLog principles_log;

// Replaces what stands between the first `open` and the first `close` after
// it; the text comes back unchanged when either tag is missing.
std::string inject_between_tags(std::string text, std::string_view open, std::string_view close,
                                std::string_view generated, const InjectionLog& log);

// Leading U+FEFF characters and surrounding Unicode white space removed.
std::string clean_safety_sample(std::string_view body);

// Whether a cleaned sample is the skill: its front matter first, then both
// tag pairs. Anything else (a Wi-Fi login page answering 200, say) is no
// sample; the error says what came instead.
std::expected<void, std::string> check_safety_sample(std::string_view sample,
                                                     const std::optional<std::string>& content_type);

// The whole skill text from a cleaned sample and the user's rules.
std::string build_safety_skill(std::string sample, const std::vector<core::SecurityItem>& items);

// Largest sample accepted; the real one is a few kilobytes of Markdown.
inline constexpr std::size_t safety_sample_limit = 4 * 1024 * 1024;

// Downloads the sample from the maker's download server and cleans it.
// Errors: "获取样板文件失败: " with the client's error or the refused status
// ("404 Not Found") or what came instead of the skill, "读取样板文件内容失败: "
// when the body breaks off.
asio::awaitable<std::expected<std::string, std::string>> fetch_safety_sample(util::Runtime& runtime);

// The command's body: the sample fetched, the rules filled in.
asio::awaitable<std::expected<std::string, std::string>> update_safety_executor_skill(
    util::Runtime& runtime, std::vector<core::SecurityItem> items);

}  // namespace kestro::gateway
