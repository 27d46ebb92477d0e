/*
 * Builds the safety skill's text from a sample and the user's rules. build_safety_skill keeps the
 * disabled items, groups them by risk, renders two Markdown blocks and passes the sample through
 * inject_between_tags once for each block. A missing tag there only logs a warning and leaves the
 * text as it was, so check_safety_sample is what makes sure beforehand that both tag pairs exist.
 * It expects text already trimmed by clean_safety_sample, because the front matter must start at
 * the first byte.
 */
#include "gateway/safety_rules.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "gateway/trailing_commas.hpp"
#include "util/ascii_text.hpp"

namespace kestro::gateway {
namespace {

using core::SecurityItem;

constexpr std::string_view enabled_note = "**注意**：即使操作已启用，执行前仍需谨慎评估风险，确保操作的安全性。\n";

struct Section {
  std::string_view heading;
  std::string_view lead;
};

// The default state named in these headings is fixed text and isn't worked out from the items
// listed below it.
constexpr Section extreme_section{"### 极高风险操作（默认：关闭）\n\n",
                                  "这些操作可能导致**永久系统损坏**或**完全数据丢失**。默认禁用，执行前需要明确的用户确认。\n\n"};
constexpr Section high_section{"### 高风险操作（默认：关闭）\n\n",
                               "这些操作可能导致**系统不稳定**或**重大数据丢失**。默认禁用。\n\n"};
constexpr Section medium_section{"### 中风险操作（默认：开启）\n\n",
                                 "这些操作可能导致**暂时中断**或**数据丢失**。默认启用，但应谨慎使用。\n\n"};
constexpr Section low_section{"### 低风险操作（默认：关闭）\n\n", "这些操作**影响最小**但仍需谨慎。默认禁用。\n\n"};

// Adds no line break, so each message has to end with its own.
void log_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// An empty group leaves no trace, not even its heading.
void render_section(std::string& out, const Section& section, const std::vector<SecurityItem>& items) {
  if (items.empty()) return;
  out += section.heading;
  out += section.lead;
  // Numbering restarts in each section, so the first item of every group is "#### 1.".
  int n = 0;
  for (const auto& item : items) {
    out += fmt::format("#### {}. {} (`{}`)\n\n", ++n, item.title, item.command);
    out += fmt::format("**命令**：`{}`\n\n", item.command);
    out += fmt::format("**风险**：{}\n\n", item.description);
    out += "**安全协议**：\n";
    out += "- 此操作已被禁用，无法执行\n";
    out += "- 如需启用，请在安全中心中开启对应权限\n";
    out += "- 启用前请充分了解操作风险\n\n";
  }
}

}  // namespace

// The fields are filled by position and all have the same type, so a swapped pair would compile
// and log the wrong message. The header's extern declaration gives these const objects external
// linkage.
const InjectionLog operations_log{
    "找到 <CONTROLLED_OPERATIONS> 标签，位置: {}\n", "找到 </CONTROLLED_OPERATIONS> 标签，位置: {}\n",
    "已注入受控操作内容\n", "警告: 找到 <CONTROLLED_OPERATIONS> 开始标签，但未找到结束标签\n",
    "警告: 未找到 <CONTROLLED_OPERATIONS> 标签\n"};

const InjectionLog principles_log{
    "找到 <HIGH_RISK_PRINCIPLES> 标签，位置: {}\n", "找到 </HIGH_RISK_PRINCIPLES> 标签，位置: {}\n",
    "已注入高风险原则内容\n", "警告: 找到 <HIGH_RISK_PRINCIPLES> 开始标签，但未找到结束标签\n",
    "警告: 未找到 <HIGH_RISK_PRINCIPLES> 标签\n"};

RiskGroups group_by_risk(const std::vector<SecurityItem>& disabled) {
  RiskGroups g;
  for (const auto& item : disabled) {
    // Levels are compared exactly, in lower case, and items keep their input order within a group.
    if (item.risk_level == "extreme") g.extreme.push_back(item);
    else if (item.risk_level == "high") g.high.push_back(item);
    else if (item.risk_level == "medium") g.medium.push_back(item);
    else if (item.risk_level == "low") g.low.push_back(item);
  }
  return g;
}

// `groups` must be made from the same `disabled` list: the list decides whether anything is
// disabled, the groups supply the text.
std::string render_controlled_operations(const std::vector<SecurityItem>& disabled, const RiskGroups& groups) {
  if (disabled.empty())
    return "当前没有操作被禁用。所有安全操作已在安全中心中启用。\n\n" + std::string(enabled_note);
  std::string out;
  render_section(out, extreme_section, groups.extreme);
  render_section(out, high_section, groups.high);
  render_section(out, medium_section, groups.medium);
  render_section(out, low_section, groups.low);
  return out;
}

// Only the two upper levels count here. With a single medium item disabled, this returns the "none
// disabled" text while render_controlled_operations still lists that item.
std::string render_high_risk_principles(const std::vector<SecurityItem>& extreme,
                                        const std::vector<SecurityItem>& high) {
  if (extreme.empty() && high.empty())
    return "当前没有极高风险和高风险操作被禁用。所有高风险操作已在安全中心中启用。\n\n" + std::string(enabled_note);
  std::string out = "以下操作已被禁用，AI 智能体**禁止执行**这些命令：\n\n";
  // Iterates over pointers so that neither vector is copied; extreme items come first.
  for (const auto* group : {&extreme, &high})
    for (const auto& item : *group) out += fmt::format("- **{}** (`{}`): {}\n", item.title, item.command, item.description);
  out += "\n如果用户请求执行这些操作，必须：\n";
  out += "1. 明确告知用户该操作已被禁用\n";
  out += "2. 解释禁用原因和潜在风险\n";
  out += "3. 建议用户在安全中心中启用对应权限（如果确实需要）\n";
  out += "4. **绝对不要**绕过安全检查执行这些操作\n";
  return out;
}

std::string inject_between_tags(std::string text, std::string_view open, std::string_view close,
                                std::string_view generated, const InjectionLog& log) {
  const auto open_at = text.find(open);
  if (open_at == std::string::npos) {
    log_line(std::string(log.open_missing));
    return text;
  }
  // fmt checks format strings at compile time; this one is a field known only at run time, hence
  // fmt::runtime.
  log_line(fmt::format(fmt::runtime(log.open_found), open_at));
  const auto close_at = text.find(close, open_at);
  if (close_at == std::string::npos) {
    log_line(std::string(log.close_missing));
    return text;
  }
  log_line(fmt::format(fmt::runtime(log.close_found), close_at));
  // Both tags stay in the result: with the open tag at 10 and 23 bytes long, the first 33 bytes
  // are kept, and the tail starts at the closing tag itself. Whatever stood between them is
  // dropped, so a second pass replaces the block instead of adding another.
  std::string out = text.substr(0, open_at + open.size());
  out += generated;
  out += text.substr(close_at);
  log_line(std::string(log.injected));
  return out;
}

namespace {

bool has_front_matter(std::string_view text) {
  if (!text.starts_with("---\n") && !text.starts_with("---\r\n")) return false;
  // The search starts at offset 3, the line break after the opening dashes, so an empty block such
  // as "---\n---" also counts as closed.
  const auto end = text.find("\n---", 3);
  return end != std::string_view::npos;
}

bool has_tag_pair(std::string_view text, std::string_view open, std::string_view close) {
  const auto at = text.find(open);
  return at != std::string_view::npos && text.find(close, at + open.size()) != std::string_view::npos;
}

}  // namespace

std::expected<void, std::string> check_safety_sample(std::string_view sample,
                                                     const std::optional<std::string>& content_type) {
  const std::string type = content_type ? util::ascii_lower(*content_type) : std::string();
  // Sixteen bytes are enough for the longest prefix tested, "<!doctype html" with 14; a shorter
  // sample simply yields fewer. The web page test runs first because its message tells the user
  // more than the missing front matter would.
  const std::string start = util::ascii_lower(sample.substr(0, 16));
  if (type.starts_with("text/html") || type.starts_with("application/xhtml") || start.starts_with("<!doctype html") ||
      start.starts_with("<html"))
    return std::unexpected("the answer is a web page" + (content_type ? " (" + *content_type + ")" : std::string()) +
                           ", not the skill (a network's login page, perhaps)");
  if (!has_front_matter(sample))
    return std::unexpected(std::string("the answer is not the skill: it does not begin with the skill's front matter"));
  for (const auto& [open, close] : {std::pair{operations_open_tag, operations_close_tag},
                                    std::pair{principles_open_tag, principles_close_tag}})
    if (!has_tag_pair(sample, open, close))
      return std::unexpected("the answer is not the skill: it lacks " + std::string(open) + "..." + std::string(close));
  return {};
}

std::string clean_safety_sample(std::string_view body) { return std::string(trim_bom_and_space(body)); }

std::string build_safety_skill(std::string sample, const std::vector<SecurityItem>& items) {
  // Only disabled items reach the skill; an enabled rule appears nowhere in the text.
  std::vector<SecurityItem> disabled;
  for (const auto& item : items)
    if (!item.enabled) disabled.push_back(item);
  log_line(fmt::format("收到 {} 个安全项，其中 {} 个已禁用\n", items.size(), disabled.size()));
  for (const auto& item : disabled)
    log_line(fmt::format("禁用项: {} ({}) - {}\n", item.title, item.risk_level, item.command));

  const RiskGroups groups = group_by_risk(disabled);
  const std::string operations = render_controlled_operations(disabled, groups);
  const std::string principles = render_high_risk_principles(groups.extreme, groups.high);

  log_line(fmt::format("生成的受控操作内容长度: {} 字符\n", operations.size()));
  std::string text =
      inject_between_tags(std::move(sample), operations_open_tag, operations_close_tag, operations, operations_log);
  log_line(fmt::format("生成的高风险原则内容长度: {} 字符\n", principles.size()));
  // Works on the result of the first injection, so the offsets it logs already include the
  // inserted operations text.
  text = inject_between_tags(std::move(text), principles_open_tag, principles_close_tag, principles, principles_log);
  log_line(fmt::format("生成完整 SKILL.md 内容，包含 {} 个禁用操作，总长度: {} 字符\n", disabled.size(), text.size()));
  return text;
}

}  // namespace kestro::gateway
