// The device id: the same 32 lower-case hex digits at every start on one machine.
#pragma once

#include <expected>
#include <string>

#include "shell/app.hpp"

namespace kestro::app {

// Fails with a text when the machine's kept id cannot be read now.
std::expected<std::string, std::string> device_id(shell::App& app);
void setup_device_id(shell::App& app);

}  // namespace kestro::app
