// The folder commands the pages ask: home, application data, current folder.
#pragma once

#include <expected>
#include <string>

#include "shell/app.hpp"

namespace kestro::app {

std::expected<std::string, std::string> get_home_dir(shell::App& app);
std::expected<std::string, std::string> get_app_data_dir(shell::App& app);
std::expected<std::string, std::string> get_current_dir();

}  // namespace kestro::app
