// The four update commands of the pages.
#pragma once

#include <expected>
#include <string>

#include "shell/app.hpp"
#include "shell/facilities/updater_error.hpp"
#include "util/asio.hpp"

namespace kestro::updates {

inline constexpr const char* progress_label = "update_window";
inline constexpr const char* progress_event = "update_progress";
inline constexpr const char* no_pending_update = "没有待安装的更新，请先检查更新";

// One update check; its failure as the user's message.
asio::awaitable<std::expected<void, std::string>> check_update(shell::App& app);

// Stops the gateway, downloads the pending update with progress and installs
// it; after a failed download or install the application restarts. A failed
// stop answers success and leaves everything as it was.
asio::awaitable<std::expected<void, std::string>> download_and_install_update(shell::App& app);

// Installs the file the last check saved (taking its record), after checking
// its signature and stopping the gateway.
asio::awaitable<std::expected<void, std::string>> install_update(shell::App& app);

// Whether a saved update file is recorded and still there; a record whose
// file is gone is dropped.
asio::awaitable<bool> update_is_downloaded(shell::App& app);

// Logs a failed download-and-install; hands the result back.
std::expected<void, shell::facilities::UpdaterError> log_update_install_error(
    std::expected<void, shell::facilities::UpdaterError> result);

}  // namespace kestro::updates
