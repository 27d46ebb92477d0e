// The device id: the same 32 lower-case hex digits at every start on one machine.
#pragma once

#include <string>

#include "shell/app.hpp"

namespace kestro::app {

std::string device_id(shell::App& app);
void setup_device_id(shell::App& app);

}  // namespace kestro::app
