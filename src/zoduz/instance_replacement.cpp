/*
 * Finds the processes listening on the service port or, when there are none, those bearing the
 * executable's image name, and ends them one after another. An ownership check filters the port's
 * listeners, while the name search leaves that to tasklist's user filter. Both ways fill one list
 * of process ids for the taskkill loop. Each tool run is awaited before the next step begins.
 */
#include "zoduz/instance_replacement.hpp"

#include <filesystem>
#include <map>

#include "core/port_utils.hpp"
#include "core/process_owner.hpp"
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
  // The closure can borrow `program` and `args` because by-value parameters live in this
  // coroutine's frame until the awaited run has ended.
  co_return co_await app.runtime().run_blocking([&] { return tools.run(program, args); });
}

}  // namespace

std::string image_name_of(std::string_view executable) {
  std::string name = std::filesystem::path(executable).filename().string();
  // A path ending in a slash has no file name, so "/data/v1/" gives the default name, while
  // "/data/v1/kestro.exe" gives "kestro.exe".
  if (name.empty() || !util::is_valid_utf8(name)) return std::string(default_image_name);
  return name;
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
  const std::vector<std::uint32_t> listeners = core::find_port_listeners(util::lossy_utf8(netstat->out), settings.port);

  // Only what runs as us in our namespace is ended: on a shared machine the
  // service answering on the port may be another user's, and a process that
  // merely bears the service's name is no reason either.
  std::vector<std::uint32_t> pids;
  std::map<std::uint32_t, bool> ours;
  for (std::uint32_t pid : listeners) {
    auto known = ours.find(pid);
    if (known == ours.end()) {
      auto ask = [&tools, pid] { return core::runs_as_us(tools, pid); };
      auto mine = co_await app.runtime().run_blocking(ask);
      if (!mine)
        report_log(app, "WARN", "查找进程失败: " + mine.error());
      else if (!*mine)
        report_log(app, "WARN", core::left_listener_text(settings.port, pid));
      // A failed check is stored as not ours, so a process whose owner is unknown is left running.
      // The stored answer also spares a repeated id a second check and warning.
      known = ours.emplace(pid, mine && *mine).first;
    }
    if (known->second) pids.push_back(pid);
  }

  // Tests `listeners` rather than `pids`: a port held only by others leaves `pids` empty too, and
  // must not lead to a search by name.
  if (listeners.empty()) {
    std::vector<std::string> tasklist_args{"/FI", "IMAGENAME eq " + image_name_of(executable), "/FI",
                                           core::own_user_filter(), "/FO", "CSV"};
    std::string tasklist_program = "tasklist";
    auto tasklist = co_await run_tool(app, tools, std::move(tasklist_program), std::move(tasklist_args));
    if (tasklist) pids = core::tasklist_pids(util::lossy_utf8(tasklist->out));
  }

  for (std::uint32_t pid : pids) {
    const std::string id = std::to_string(pid);
    report_log(app, "INFO", "正在终止进程 PID: " + id);
    std::vector<std::string> taskkill_args{"/F", "/PID", id};
    std::string taskkill_program = "taskkill";
    auto taskkill = co_await run_tool(app, tools, std::move(taskkill_program), std::move(taskkill_args));
    // No result means taskkill could not be run; a non-zero exit code means it ran and failed.
    // Neither stops the loop.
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
