/*
 * Answers a Windows tool's command line by handing its arguments to the function that matches the
 * tool's bare name.
 */
#include "platform/windows_tools.hpp"

#include <cerrno>

#include "platform/netstat_tool.hpp"
#include "platform/powershell_tool.hpp"
#include "platform/task_tools.hpp"
#include "util/ascii_text.hpp"
#include "util/file_io.hpp"

namespace kestro::platform {

std::expected<ToolOutput, std::string> LinuxToolRunner::run(std::string_view program,
                                                            const std::vector<std::string>& args) {
  std::string name = util::ascii_lower(program);
  // Lowering comes first, so "TaskKill.EXE" ends up as "taskkill"; a folder in front is kept and
  // matches nothing.
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  if (name == "netstat") return run_netstat(args);
  if (name == "taskkill") return run_taskkill(args);
  if (name == "tasklist") return run_tasklist(args);
  if (name == "powershell") return run_powershell(args);
  return std::unexpected(util::errno_text(ENOENT));
}

}  // namespace kestro::platform
