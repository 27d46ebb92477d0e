// taskkill and tasklist in the Windows tools' output format.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "platform/windows_tools.hpp"

namespace kestro::platform {

// Ends processes by id. Refuses 0 and 1, numbers above INT_MAX and our own
// id: on this system kill() would read them as "our process group", "every
// process", a group, or ourselves. A /F kill returns once the process has
// ended (not yet reaped), so a second kill of the same id finds nothing.
std::expected<ToolOutput, std::string> run_taskkill(const std::vector<std::string>& args);

// One process ended as taskkill ends it, with taskkill's texts and exit code
// (0; 128 when there is no such process; 1 when it cannot be ended).
ToolOutput end_process(const std::string& pid_text, bool force);

// Lists processes in CSV, filtered by image name (the executable's file
// name), by id, or by user name ("DOMAIN\user" compares its user part; a
// process whose user we cannot tell has none), names compared without regard
// to case.
std::expected<ToolOutput, std::string> run_tasklist(const std::vector<std::string>& args);

}  // namespace kestro::platform
