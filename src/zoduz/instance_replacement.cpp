#include "zoduz/instance_replacement.hpp"

#include <filesystem>

#include "core/port_utils.hpp"
#include "core/system_tools.hpp"
#include "util/utf8.hpp"
#include "zoduz/run_time.hpp"
#include "zoduz/zoduz_events.hpp"

namespace kestro::zoduz {
namespace {

// The tools are blocking programs; they run on the blocking pool.
asio::awaitable<std::expected<platform::ToolOutput, std::string>> run_tool(shell::App& app, platform::ToolRunner& tools,
                                                                           std::string program,
                                                                           std::vector<std::string> args) {
  co_return co_await app.runtime().run_blocking([&] { return tools.run(program, args); });
}

}  // namespace

std::string image_name_of(std::string_view executable) {
  std::string name = std::filesystem::path(executable).filename().string();
  if (name.empty() || !util::is_valid_utf8(name)) return std::string(default_image_name);
  return name;
}

std::vector<std::uint32_t> tasklist_pids(std::string_view output) {
  std::vector<std::uint32_t> pids;
  bool header = true;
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
    if (auto pid = core::parse_pid(field)) pids.push_back(*pid);
  }
  return pids;
}

asio::awaitable<void> kill_existing_zoduz(shell::App& app, const ZoduzSettings& settings, std::string executable) {
  platform::ToolRunner& tools = core::system_tools(app);
  // gcc 12 mishandles temporaries inside a co_await expression: every
  // argument is a named value first.
  std::string netstat_program = "netstat";
  std::vector<std::string> netstat_args{"-ano"};
  auto netstat = co_await run_tool(app, tools, std::move(netstat_program), std::move(netstat_args));
  if (!netstat) {
    report_log(app, "WARN", "查找进程失败: " + netstat.error());
    co_return;
  }
  std::vector<std::uint32_t> pids = core::find_port_listeners(util::lossy_utf8(netstat->out), settings.port);

  if (pids.empty()) {
    std::vector<std::string> tasklist_args{"/FI", "IMAGENAME eq " + image_name_of(executable), "/FO", "CSV"};
    std::string tasklist_program = "tasklist";
    auto tasklist = co_await run_tool(app, tools, std::move(tasklist_program), std::move(tasklist_args));
    if (tasklist) pids = tasklist_pids(util::lossy_utf8(tasklist->out));
  }

  for (std::uint32_t pid : pids) {
    const std::string id = std::to_string(pid);
    report_log(app, "INFO", "正在终止进程 PID: " + id);
    std::vector<std::string> taskkill_args{"/F", "/PID", id};
    std::string taskkill_program = "taskkill";
    auto taskkill = co_await run_tool(app, tools, std::move(taskkill_program), std::move(taskkill_args));
    if (!taskkill)
      report_log(app, "WARN", "终止进程 PID " + id + " 失败: " + taskkill.error());
    else if (taskkill->exit_code == 0)
      report_log(app, "INFO", "成功终止进程 PID: " + id);
    else
      report_log(app, "WARN", "终止进程 PID " + id + " 失败: " + util::lossy_utf8(taskkill->err));
  }
  if (!pids.empty()) co_await sleep_for(settings.kill_pause);
}

}  // namespace kestro::zoduz
