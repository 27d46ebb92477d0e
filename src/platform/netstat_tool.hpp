// netstat's connection table, written the way the Windows tool writes it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/proc_net.hpp"
#include "platform/windows_tools.hpp"

namespace kestro::platform {

struct NetstatRow {
  TcpSocket socket;
  std::uint32_t pid = 0;
};

// The Windows state word of a kernel TCP state ("LISTENING", "ESTABLISHED",
// ...); empty for a state the kernel should not print.
std::string_view netstat_state_name(int state);

// "127.0.0.1:18925", "[::]:18925".
std::string netstat_address(const TcpEndpoint& endpoint);

// The whole output: a blank line, "Active Connections", a blank line, the
// column header, then one row each, every line ended by CRLF.
std::string format_netstat(const std::vector<NetstatRow>& rows, bool with_pid);

// The rows of the current sockets, IPv4 before IPv6, each ordered by local
// then remote endpoint, one row per process holding the socket. Sockets in
// TIME_WAIT and other ownerless states show PID 0 as on Windows, and so does
// a socket held only by processes we may not look at (another user's): its
// port is taken all the same, and the callers must learn that.
std::expected<std::vector<NetstatRow>, std::string> current_netstat_rows(bool ipv4, bool ipv6);

std::expected<ToolOutput, std::string> run_netstat(const std::vector<std::string>& args);

}  // namespace kestro::platform
