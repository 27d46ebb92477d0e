// Start with the system: the stored choice is applied at every start, and the
// settings page switches it.
#pragma once

#include <expected>
#include <string>

#include "core/app_state.hpp"
#include "shell/app.hpp"
#include "util/asio.hpp"

namespace kestro::app {

// Main thread, during setup.
void setup_autostart(shell::App& app);

// Inverts what the system reports; answers the new state.
asio::awaitable<std::expected<bool, std::string>> switch_auto_start(shell::App& app, core::SharedAppState& state);

}  // namespace kestro::app
