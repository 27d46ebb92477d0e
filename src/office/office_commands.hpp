// The office commands: the status record (shared with GET /status and POST
// /set_state) and any key of the office store file, without the HTTP server.
#pragma once

#include <expected>
#include <string>

#include "core/office_state.hpp"
#include "office/office_state_json.hpp"
#include "shell/app.hpp"
#include "util/json.hpp"

namespace kestro::office {

asio::awaitable<core::OfficeState> get_office_status(core::OfficeStateHolder& state);

// Whether our office server serves its port: {"serving": bool, "error": text or null}.
util::OrderedJson get_office_server_state(const core::OfficeStateHolder& holder);

// Replaces both texts as given and stamps `updated_at`, also when nothing changed.
asio::awaitable<void> set_office_status(core::OfficeStateHolder& stateHolder, std::string state, std::string detail);

// The value under `key`, null when absent. The store's own error text on failure.
std::expected<util::Json, std::string> get_office_store(shell::App& app, const std::string& key);

// Sets the key (null is stored as null) and saves the file at once. A failed
// save keeps the value set in the open store; its error text is the result.
std::expected<void, std::string> set_office_store(shell::App& app, const std::string& key, util::Json value);

}  // namespace kestro::office
