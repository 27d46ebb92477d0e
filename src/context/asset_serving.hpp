// Serving our own origin: a request path of a window becomes one asset with
// its content type. Routes of the pages that name no file fall back to the
// index page, so a reload on a client-side route still shows the app.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "context/embedded_assets.hpp"
#include "shell/asset_source.hpp"

namespace kestro::context {

struct ServedAsset {
  std::string path;  // the asset that answered ("/home.html" for "/home")
  std::string body;
  std::string content_type;
};

// The asset key a request path names: query and fragment dropped, one
// trailing "/" removed, percent escapes decoded, "/index.html" for the root.
std::string asset_key_for(std::string_view request_path);

// Looks the path up exactly, then with ".html" appended, then falls back to
// "/index.html"; fails with "asset not found: <path>" when even that is missing.
std::expected<ServedAsset, std::string> serve_asset(const AssetIndex& assets, std::string_view request_path);
// The same over the pages of this build.
std::expected<ServedAsset, std::string> serve_asset(std::string_view request_path);

// The window backends' view of `assets`: 200 with the content type, or 404
// with the not-found text.
shell::AssetSource make_asset_source(const AssetIndex& assets);

}  // namespace kestro::context
