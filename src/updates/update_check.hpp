// The one update check: asks the updater for a newer release, keeps the
// update record and the "forbidden" flag in the store and the found update
// in the application state, acts on the update's type, and downloads the
// release file: saved for a later install, or installed at once for a quiet
// forced update.
#pragma once

#include <expected>

#include "shell/app.hpp"
#include "shell/facilities/updater_error.hpp"
#include "util/asio.hpp"

namespace kestro::updates {

inline constexpr const char* forbidden_key = "forbidden";

asio::awaitable<std::expected<void, shell::facilities::UpdaterError>> check_and_handle_update(shell::App& app);

// Carried by every update handle; runs just before an install ends the application.
void update_before_exit_hook();

}  // namespace kestro::updates
