/*
 * Frees a TCP port by reading netstat's rows, picking the process ids that listen on the port and
 * running taskkill on those that pass three checks. The checks run in a fixed order: our own
 * process, then our descendants when they are spared, then ownership as tasklist reports it.
 * Listeners that fail the ownership check are collected in the result, which left_running_text
 * turns into a message. The overloads without a tool runner supply the real one.
 */
#include "core/port_utils.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <optional>

#include "core/process_owner.hpp"
#include "platform/proc_processes.hpp"
#include "util/utf8.hpp"

namespace kestro::core {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    // Trailing blanks leave i equal to start, so no empty field is added.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}


// The port is compared with the local address's whole port text, so that
// ":1900" does not also pick up the listeners of ":19000".
bool listens_on(const std::vector<std::string_view>& fields, std::string_view port_text) {
  if (fields.size() < 2) return false;
  std::string_view local = fields[1];
  // The last colon counts, because an IPv6 address has colons of its own: "[::]:1900" gives
  // "1900".
  auto colon = local.rfind(':');
  return colon != std::string_view::npos && local.substr(colon + 1) == port_text;
}

}  // namespace

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  // from_chars accepts no '+', so one is removed by hand; a second sign, as in "+-5", is then
  // refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // Both tests are needed: the error code refuses 4294967296, one above the 32-bit maximum, and
  // the end check refuses "12x", where from_chars would stop after 12.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return pid;
}

std::vector<std::uint32_t> find_port_listeners(std::string_view netstat_output, std::uint16_t port) {
  const std::string port_text = std::to_string(port);
  std::vector<std::uint32_t> pids;
  while (!netstat_output.empty()) {
    auto nl = netstat_output.find('\n');
    std::string_view line = netstat_output.substr(0, nl);
    // A last line without a newline has nl == npos, so the whole view is dropped; npos + 1 would
    // wrap to 0 and the loop would never end.
    netstat_output.remove_prefix(nl == std::string_view::npos ? netstat_output.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    if (line.find("LISTENING") == std::string_view::npos) continue;
    auto fields = fields_of(line);
    if (!listens_on(fields, port_text)) continue;
    // listens_on has required at least two fields, so back() has an element. A row whose last
    // column is not a process id is skipped silently.
    if (auto pid = parse_pid(fields.back())) pids.push_back(*pid);
  }
  return pids;
}

std::expected<PortRelease, std::string> kill_port_listeners(platform::ToolRunner& tools, std::uint16_t port,
                                                            Spare spare) {
  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  auto netstat = tools.run("netstat", {"-ano", "-p", "TCP"});
  if (!netstat) return std::unexpected("执行 netstat 失败: " + netstat.error());

  PortRelease release;
  std::map<std::uint32_t, bool> ours;  // a process on several rows is asked about once
  for (std::uint32_t pid : find_port_listeners(util::lossy_utf8(netstat->out), port)) {
    if (pid == own_pid) {
      spdlog::info("[端口检查] 端口 {} 被自身进程 PID {} 占用，跳过", port, pid);
      continue;
    }
    // This comes before the ownership check because a descendant can run under our account too,
    // and runs_as_us would then let it be ended.
    if (spare == Spare::own_tree && platform::descends_from(pid, own_pid)) {
      spdlog::info("[端口检查] 端口 {} 被本应用启动的进程 PID {} 占用，跳过", port, pid);
      continue;
    }
    auto known = ours.find(pid);
    if (known == ours.end()) {
      auto mine = runs_as_us(tools, pid);
      // The caller gets only the error here: the listeners gathered in release are dropped,
      // although processes of earlier rows may already have been ended.
      if (!mine) return std::unexpected(mine.error());
      // Both answers are remembered, so a second row of a process that is not ours neither repeats
      // the warning nor enters release.left twice.
      known = ours.emplace(pid, *mine).first;
      if (!*mine) {
        spdlog::warn("[端口检查] {}", left_listener_text(port, pid));
        release.left.push_back(pid);
      }
    }
    if (!known->second) continue;
    spdlog::info("[端口检查] 发现占用端口 {} 的进程 PID: {}", port, pid);
    auto taskkill = tools.run("taskkill", {"/F", "/PID", std::to_string(pid)});
    if (!taskkill) return std::unexpected("执行 taskkill 失败: " + taskkill.error());
    if (taskkill->exit_code == 0)
      spdlog::info("[端口检查] 已成功杀死进程 PID: {}", pid);
    else
      spdlog::warn("[端口检查] 杀死进程 PID {} 失败: {}", pid, util::lossy_utf8(taskkill->err));
  }
  return release;
}

std::string left_running_text(std::uint16_t port, const PortRelease& release) {
  std::string ids;
  // Id 0 has nothing to show: {0, 26099, 300} gives "26099, 300", and {0} alone gives the text
  // without parentheses.
  for (std::uint32_t pid : release.left)
    if (pid != 0) ids += (ids.empty() ? "" : ", ") + std::to_string(pid);
  std::string text = "端口 " + std::to_string(port) + " 未清理: 占用它的程序不属于本用户，保留运行";
  return ids.empty() ? text : text + " (PID " + ids + ")";
}

std::string port_taken_text(std::uint16_t port) { return "端口 " + std::to_string(port) + " 已被其他程序占用"; }

std::expected<PortRelease, std::string> kill_port_listeners(std::uint16_t port, Spare spare) {
  // Created on the first call and shared by all later ones.
  static platform::LinuxToolRunner tools;
  return kill_port_listeners(tools, port, spare);
}

std::expected<PortRelease, std::string> free_port(platform::ToolRunner& tools, std::uint16_t port) {
  return kill_port_listeners(tools, port);
}

std::expected<PortRelease, std::string> free_port(std::uint16_t port) { return kill_port_listeners(port); }

}  // namespace kestro::core
