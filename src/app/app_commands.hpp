// Small commands for the application as a whole: exit, restart, and showing
// the workspace folder.
#pragma once

#include <expected>
#include <string>

#include "shell/app.hpp"

namespace kestro::app {

// The program that shows folders; tests register their own as managed state.
struct FolderOpener {
  std::string program = "xdg-open";
};

void exit_app(shell::App& app);
void app_restart(shell::App& app);
std::expected<void, std::string> open_workspace(shell::App& app);

}  // namespace kestro::app
