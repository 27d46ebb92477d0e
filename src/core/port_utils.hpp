// Freeing a TCP port: find the processes that listen on it with
// "netstat" "-ano" "-p" "TCP" and end each with "taskkill" "/F" "/PID", never
// our own process. Synchronous: it returns after every tool has ended.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows_tools.hpp"

namespace kestro::core {

// A process id as the Windows tools print it: an unsigned 32-bit decimal
// number, one leading '+' allowed.
std::optional<std::uint32_t> parse_pid(std::string_view text);

// The process ids of the netstat rows that listen on `port`, one per row, in
// output order: rows whose local address (the second column) ends in ":" and
// exactly the port, which contain "LISTENING", and whose last column is an
// unsigned 32-bit decimal number (one leading '+' allowed). Lines end at "\n",
// a "\r" before it dropped.
std::vector<std::uint32_t> find_port_listeners(std::string_view netstat_output, std::uint16_t port);

// Fails with "执行 netstat 失败: " or "执行 taskkill 失败: " followed by the
// system's text when a tool cannot be started (for taskkill the rows after it
// are left). A taskkill that runs and fails is a warning line only.
std::expected<void, std::string> kill_port_listeners(platform::ToolRunner& tools, std::uint16_t port);
std::expected<void, std::string> kill_port_listeners(std::uint16_t port);

// The same operation, under the name the office status server uses.
std::expected<void, std::string> free_port(platform::ToolRunner& tools, std::uint16_t port);
std::expected<void, std::string> free_port(std::uint16_t port);

}  // namespace kestro::core
