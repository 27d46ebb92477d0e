// Ending an older agent service of ours that still holds the service port,
// before a new one is started. Found with netstat, or by the executable's
// image name with tasklist when no listener shows; ended with a forced
// taskkill. Ours: it runs as our account in our network namespace. A port
// held by another user's program is said in the log and left, with no search
// by name after it.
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

// Never fails: every problem is a zoduz-log line and the launch goes on.
// Pauses `kill_pause` when it tried to end at least one process.
asio::awaitable<void> kill_existing_zoduz(shell::App& app, const ZoduzSettings& settings, std::string executable);

}  // namespace kestro::zoduz
