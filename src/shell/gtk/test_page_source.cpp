/*
 * Builds a function that maps a request path to a file below one folder and answers with its bytes
 * and a type picked by extension. The root is resolved once; each request is then decoded,
 * resolved and compared with it before the file is read.
 */
#include "shell/gtk/test_page_source.hpp"

#include <map>

#include "shell/gtk/asset_scope.hpp"
#include "util/file_io.hpp"

namespace kestro::shell::gtk {

namespace fs = std::filesystem;

namespace {
std::string type_of(const fs::path& file) {
  static const std::map<std::string, std::string> types{
      {".html", "text/html"},        {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"}, {".png", "image/png"},
      {".svg", "image/svg+xml"},     {".txt", "text/plain"},
  };
  auto it = types.find(file.extension().string());
  return it == types.end() ? "application/octet-stream" : it->second;
}
}  // namespace

AssetSource test_page_source(fs::path folder) {
  std::error_code ec;
  fs::path root = fs::weakly_canonical(folder, ec);
  if (ec) root = folder;
  return [root](const std::string& path) -> AssetResponse {
    auto decoded = percent_decode(path);
    if (!decoded) return AssetResponse::not_found(path);
    // An absolute right-hand side would replace `root` in the join below, so the leading slash
    // goes.
    std::string relative = decoded->starts_with('/') ? decoded->substr(1) : *decoded;
    if (relative.empty()) relative = "index.html";
    std::error_code ec;
    fs::path file = fs::weakly_canonical(root / relative, ec);
    // Compares whole path components: with root /a/pages, /a/pages2/x stops at "pages" and is
    // refused.
    auto [end, _] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    if (ec || end != root.end() || !fs::is_regular_file(file, ec)) return AssetResponse::not_found(path);
    auto body = util::read_file(file);
    if (!body) return AssetResponse::not_found(path);
    return {200, type_of(file), std::move(*body)};
  };
}

}  // namespace kestro::shell::gtk
