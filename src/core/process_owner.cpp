#include "core/process_owner.hpp"

#include <algorithm>
#include <utility>

#include "core/port_utils.hpp"
#include "platform/accounts.hpp"
#include "util/utf8.hpp"

namespace kestro::core {

std::vector<std::uint32_t> tasklist_pids(std::string_view output, bool header) {
  std::vector<std::uint32_t> pids;
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (std::exchange(header, false)) continue;
    auto first_comma = line.find(',');
    if (first_comma == std::string_view::npos) continue;
    std::string_view field = line.substr(first_comma + 1);
    field = field.substr(0, field.find(','));
    while (field.starts_with('"')) field.remove_prefix(1);
    while (field.ends_with('"')) field.remove_suffix(1);
    if (auto pid = parse_pid(field)) pids.push_back(*pid);
  }
  return pids;
}

std::string own_user_filter() { return "USERNAME eq " + platform::own_account(); }

std::expected<bool, std::string> runs_as_us(platform::ToolRunner& tools, std::uint32_t pid) {
  if (pid == 0) return false;
  auto listed =
      tools.run("tasklist", {"/FI", "PID eq " + std::to_string(pid), "/FI", own_user_filter(), "/FO", "CSV", "/NH"});
  if (!listed) return std::unexpected("执行 tasklist 失败: " + listed.error());
  const auto pids = tasklist_pids(util::lossy_utf8(listed->out), false);
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

std::string left_listener_text(std::uint16_t port, std::uint32_t pid) {
  const std::string where = "端口 " + std::to_string(port);
  if (pid == 0) return where + " 被无法查看的程序占用，不结束它";
  return where + " 被其他用户的程序占用 (PID " + std::to_string(pid) + ")，不结束它";
}

}  // namespace kestro::core
