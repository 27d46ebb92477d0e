// Freeing a TCP port: find the processes that listen on it with
// "netstat" "-ano" "-p" "TCP" and end each with "taskkill" "/F" "/PID", never
// our own process, unless asked none that we started either (or that those
// started), and never one that is not ours: only a process that runs as our
// account in our network namespace is ended (a former instance, or another
// program of the same user, on a machine that several people use). Another
// user's listener stays, and the caller learns of it. Synchronous: it returns
// after every tool has ended.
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

// Whose listeners a clean-up leaves alone.
enum class Spare {
  // Our own process and every process that descends from it. A port that we
  // free for a listener of our own can be held by one of them only through
  // a descriptor of ours that it inherited (a web-view helper, say), and
  // ending it would not free the port but break what it serves.
  own_tree,
  // Our own process only: the stop of the agent service, a child of ours
  // whose port is how it is found.
  own_process,
};

struct PortRelease {
  // The listeners left running because they are not ours, each once, in
  // the order found; 0 stands for a holder we may not look at.
  std::vector<std::uint32_t> left;

  friend bool operator==(const PortRelease&, const PortRelease&) = default;
};

// Whether a listener is ours is asked of tasklist once per process
// (core::runs_as_us); one that is not gets one warning line and is left.
// Fails with "执行 netstat 失败: ", "执行 tasklist 失败: " or "执行 taskkill 失败: "
// followed by the system's text when a tool cannot be started (for tasklist
// and taskkill the rows after it are left). A taskkill that runs and fails is
// a warning line only.
std::expected<PortRelease, std::string> kill_port_listeners(platform::ToolRunner& tools, std::uint16_t port,
                                                            Spare spare = Spare::own_tree);
std::expected<PortRelease, std::string> kill_port_listeners(std::uint16_t port, Spare spare = Spare::own_tree);

// What a clean-up that left listeners running says in place of its success
// line, without a subject prefix: "端口 18925 未清理: 占用它的程序不属于本用户，
// 保留运行 (PID 26099)"; holders we may not look at have no id to show.
std::string left_running_text(std::uint16_t port, const PortRelease& release);

// How the start-up tells a person that a port it needs is held by a program
// that is not ours: "端口 18925 已被其他程序占用".
std::string port_taken_text(std::uint16_t port);

// The same operation, under the name the office status server uses; it
// spares our own tree.
std::expected<PortRelease, std::string> free_port(platform::ToolRunner& tools, std::uint16_t port);
std::expected<PortRelease, std::string> free_port(std::uint16_t port);

}  // namespace kestro::core
