// Our two URI schemes: "kestro" serves the application's pages,
// "asset" serves local files inside the configured scope.
#pragma once

#include <memory>

#include <webkit2/webkit2.h>

#include "shell/asset_source.hpp"
#include "shell/gtk/asset_scope.hpp"

namespace kestro::shell::gtk {

inline constexpr const char* page_scheme = "kestro";
inline constexpr const char* file_scheme = "asset";

struct SchemeServices {
  AssetSource assets;
  AssetScope scope;
  std::string page_origin;  // pages of this origin may read local files
};

// Registers both schemes on `context`. "kestro" is secure, CORS-enabled and
// display-isolated (no page of another scheme can show or embed our files);
// "asset" is secure and CORS-enabled, and only our pages may read it.
void register_schemes(WebKitWebContext* context, std::shared_ptr<const SchemeServices> services);

}  // namespace kestro::shell::gtk
