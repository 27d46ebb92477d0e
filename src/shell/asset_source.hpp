// Where a window backend gets the bytes of our own origin's pages. The
// backend hands over the request's path and sends back whatever comes out,
// so the lookup rules (fallback pages, content types) stay in one place
// outside the window system.
#pragma once

#include <functional>
#include <string>

namespace kestro::shell {

struct AssetResponse {
  int status = 200;
  std::string content_type = "application/octet-stream";
  std::string body;

  static AssetResponse not_found(const std::string& path) {
    return {404, "text/plain", "asset not found: " + path};
  }
};

// `path` is the request's path as the address carries it: it starts with "/",
// keeps its percent escapes, and has no query or fragment. Called on the main
// thread.
using AssetSource = std::function<AssetResponse(const std::string& path)>;

}  // namespace kestro::shell
