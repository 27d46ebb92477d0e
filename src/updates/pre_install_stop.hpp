// Before an update is installed the agent gateway must not keep running from
// the application's folder: whatever listens on its port is ended, and so
// are its node processes under the resource folder and the shells that
// wrap them (through the PowerShell clean-up script, which the tool runner
// carries out). Best effort: every step runs, and the failures come back
// together.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "util/asio.hpp"

namespace kestro::updates {

// "-NoProfile" "-NonInteractive" "-ExecutionPolicy" "Bypass" "-Command" script
std::vector<std::string> cleanup_arguments(std::string script);

// The number of processes the script stopped (its non-empty output lines).
std::expected<std::uint64_t, std::string> cleanup_node_processes(shell::App& app);

// Succeeds, or fails with the steps' errors joined by " | ".
asio::awaitable<std::expected<void, std::string>> stop_dezavavi_before_install(shell::App& app);

}  // namespace kestro::updates
