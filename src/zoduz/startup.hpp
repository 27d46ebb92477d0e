// The background task that brings the local agent service up at every start
// of the application: marker test, provisioning, initialisation when the
// marker is missing, launch. It reports only through `zoduz-progress` and
// `zoduz-log`; the closing "complete" event comes from the health wait the
// launch leaves behind.
#pragma once

#include <expected>
#include <string>

#include "shell/app.hpp"
#include "util/asio.hpp"
#include "zoduz/zoduz_settings.hpp"

namespace kestro::zoduz {

// True when the service's own initialisation has run for this user: the
// file `config.json` in the folder `.kestro` of the user profile folder.
bool check_zoduz_initialized();

// Ends at the first failed step with its error text, after sending one
// ERROR `zoduz-log` line "启动 zoduz 失败: " + the text; the caller writes the
// same line to standard error. `app` must outlive the task and what it
// leaves running (relays, the health wait).
asio::awaitable<std::expected<void, std::string>> start_zoduz(shell::App& app, ZoduzSettings settings);
// With settings_for(app).
asio::awaitable<std::expected<void, std::string>> start_zoduz(shell::App& app);

}  // namespace kestro::zoduz
