/*
 * Turns a request path into an asset key, tries a short list of candidates in the index and
 * returns the first that can be read, with its content type. The index page is the last candidate,
 * so a lookup fails only when that is missing too. make_asset_source wraps the lookup as a
 * callback and turns such a failure into a 404 reply.
 */
#include "context/asset_serving.hpp"

#include "context/content_type.hpp"
#include "util/ascii_text.hpp"

namespace kestro::context {

std::string asset_key_for(std::string_view request_path) {
  // Cut before decoding, so an escaped "%3F" stays part of the name: "/a%3Fb/?x=1" gives "/a?b".
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = util::url_decode(path);
  std::string_view relative = decoded;
  if (relative.starts_with('/')) relative.remove_prefix(1);
  if (relative.empty()) return "/index.html";
  return "/" + std::string(relative);
}

std::expected<ServedAsset, std::string> serve_asset(const AssetIndex& assets, std::string_view request_path) {
  std::string key = asset_key_for(request_path);
  for (std::string candidate : {key, key + ".html", std::string("/index.html")}) {
    if (auto body = assets.read(candidate)) {
      std::string type = content_type_for(candidate, *body);
      return ServedAsset{std::move(candidate), std::move(*body), std::move(type)};
    }
  }
  // The key starts with "/" in every case, so substr(1) drops just that.
  return std::unexpected("asset not found: " + key.substr(1));
}

std::expected<ServedAsset, std::string> serve_asset(std::string_view request_path) {
  return serve_asset(embedded_assets(), request_path);
}

shell::AssetSource make_asset_source(const AssetIndex& assets) {
  return [assets](const std::string& path) {
    auto served = serve_asset(assets, path);
    if (!served) return shell::AssetResponse{404, "text/plain", served.error()};
    return shell::AssetResponse{200, std::move(served->content_type), std::move(served->body)};
  };
}

}  // namespace kestro::context
