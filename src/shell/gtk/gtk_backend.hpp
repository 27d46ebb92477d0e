// The real window system: GTK 3 windows holding WebKitGTK views. This header
// is all the rest of the application sees of it; no GTK type passes here.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shell/asset_source.hpp"
#include "shell/backend.hpp"

namespace kestro::shell::gtk {

struct GtkBackendOptions {
  // Serves "kestro://localhost/...".
  AssetSource assets;
  // The local-file protocol's scope, path globs; "$HOME", "$TEMP",
  // "$DOCUMENT", "$DOWNLOAD", "$DESKTOP" and "$PICTURE" are expanded here.
  std::vector<std::string> asset_scope;
  // Further origins whose pages get the bridge (a development server).
  std::vector<std::string> extra_origins;
  // Lets WebDriver sessions drive the views (tests only).
  bool automation = false;
  // Reported to automation clients.
  std::string application_name;
  std::string application_version;
  // Where the tray icon's image file is written.
  std::filesystem::path runtime_folder;
  // The data and cache folders, as we resolved them, below which WebKit
  // keeps the pages' own data (local storage, databases) and its caches, in
  // a folder named after the program as by default. WebKit on its own takes
  // a relative XDG_DATA_HOME as it stands, below the working folder. Empty:
  // WebKit's own choice.
  std::filesystem::path website_data_home;
  std::filesystem::path website_cache_home;
  // What the pages read as window.__KESTRO__.settings (a JSON object text):
  // the addresses and constants that the application decides at start-up.
  std::string page_settings = "{}";
  // The program that opens web links for the user; the address is appended.
  std::vector<std::string> opener{"xdg-open"};
};

// Initialises GTK on the calling thread, which becomes the main thread.
// Fails when no display can be opened.
std::expected<std::unique_ptr<Backend>, std::string> make_gtk_backend(GtkBackendOptions options);

// Tells the user, in a message window titled `title`, that the application
// cannot start: `message` in bold, the cause in `detail`. Returns once the
// window is closed; false when no display can be opened (nothing shown).
bool show_start_failure(const std::string& title, const std::string& message, const std::string& detail);

}  // namespace kestro::shell::gtk
