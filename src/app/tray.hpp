// The tray icon: built when the pages ask for it, it brings the right window
// back and offers the way out.
#pragma once

#include <expected>
#include <string>

#include "shell/app.hpp"

namespace kestro::app {

// Main thread. One tray icon per process: later calls succeed and add nothing.
std::expected<void, std::string> build_tray_icon(shell::App& app);

void on_tray_menu_event(shell::App& app, const std::string& item_id);
// The left button released on the icon.
void on_tray_icon_click(shell::App& app);

// Brings up the window that fits the current state; an existing one with
// the activation token of the start that asked for it, when there is one.
// Main thread.
void show_main_window(shell::App& app, const std::string& activation_token = {});

}  // namespace kestro::app
