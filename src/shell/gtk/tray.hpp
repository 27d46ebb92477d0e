// The tray icon, through Ayatana AppIndicator (the StatusNotifier protocol,
// with the library's own fall-back to the older tray). Where no tray host
// runs the icon simply does not appear.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "shell/backend.hpp"

namespace kestro::shell::gtk {

class Tray {
 public:
  virtual ~Tray() = default;
};

// `folder` receives the icon's image file (tray hosts load icons by file).
// Indicator hosts open the menu on a left click themselves; the middle
// button (the host's "secondary activate") picks `activation_item`. The
// library answers that only for an entry that is shown in the menu, so a
// hidden entry of its own would never be reached.
std::expected<std::unique_ptr<Tray>, std::string> create_tray_icon(const TrayOptions& options, const std::string& id,
                                                                   const std::filesystem::path& folder);

}  // namespace kestro::shell::gtk
