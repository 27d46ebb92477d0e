// Whether a process is ours to end, as the system tools tell it: it runs as
// our own account in our own network namespace. The machine may be shared;
// another user's program is not ended because it holds a port we want, nor
// because it bears our executable's name.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows_tools.hpp"

namespace kestro::core {

// Process ids from tasklist's CSV output: with `header`, the first line
// skipped; the second field of each other line with its quotes stripped.
std::vector<std::uint32_t> tasklist_pids(std::string_view output, bool header = true);

// The tasklist filter that keeps only our own account's processes:
// "USERNAME eq " and the account.
std::string own_user_filter();

// Asks `tasklist /FI "PID eq n" /FI "USERNAME eq <own account>" /FO CSV /NH`
// whether it lists `pid`. Fails with "执行 tasklist 失败: " and the system's
// text when tasklist cannot be started. Id 0, a holder nobody may look at,
// is never ours.
std::expected<bool, std::string> runs_as_us(platform::ToolRunner& tools, std::uint32_t pid);

// Why a listener of `port` is left running, without a subject prefix:
// "端口 19000 被其他用户的程序占用 (PID 26099)，不结束它", or for id 0
// "端口 19000 被无法查看的程序占用，不结束它".
std::string left_listener_text(std::uint16_t port, std::uint32_t pid);

}  // namespace kestro::core
