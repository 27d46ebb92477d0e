// The pages' log records ("plugin:log|log" {level, message, location?, file?,
// line?, keyValues?}) go into the application's log through spdlog's default
// logger, at the level the page chose (1 trace, 2 debug, 3 info, 4 warn,
// 5 error), with the message as the page wrote it.
#pragma once

#include <expected>
#include <string>

#include <spdlog/spdlog.h>

#include "shell/app.hpp"

namespace kestro::shell::facilities {

std::expected<spdlog::level::level_enum, std::string> page_log_level(const Json& level);

void register_log_facility(App& app);

}  // namespace kestro::shell::facilities
