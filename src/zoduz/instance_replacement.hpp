// Ending an older agent service that still holds the service port, before a
// new one is started. Found with netstat, or by the executable's image name
// with tasklist when no listener shows; ended with a forced taskkill.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "util/asio.hpp"
#include "zoduz/zoduz_settings.hpp"

namespace kestro::zoduz {

inline constexpr std::string_view default_image_name = "kestro-windows.exe";

// The image name tasklist is asked for: the executable's file name.
std::string image_name_of(std::string_view executable);

// Process ids from tasklist's CSV output: the header line skipped, the second
// field of each further line with its quotes stripped.
std::vector<std::uint32_t> tasklist_pids(std::string_view output);

// Never fails: every problem is a zoduz-log line and the launch goes on.
// Pauses `kill_pause` when it tried to end at least one process.
asio::awaitable<void> kill_existing_zoduz(shell::App& app, const ZoduzSettings& settings, std::string executable);

}  // namespace kestro::zoduz
