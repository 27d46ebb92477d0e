// What closing a window does, and what the application cleans up on its way
// out: whatever listens on the agent service's and the callback server's
// ports must not outlive it.
#pragma once

#include "shell/app.hpp"

namespace kestro::app {

inline constexpr std::uint16_t agent_service_port = 18925;
inline constexpr std::uint16_t callback_server_port = 30789;

// Main thread.
void handle_window_event(shell::App& app, shell::CloseRequest& request);
void handle_run_event(shell::App& app, shell::RunEvent event);

}  // namespace kestro::app
