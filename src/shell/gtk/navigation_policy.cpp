#include "shell/gtk/navigation_policy.hpp"

#include <algorithm>

#include "shell/gtk/page_origin.hpp"

namespace kestro::shell::gtk {

NavigationVerdict decide_navigation(const NavigationRequest& request, const std::vector<std::string>& local_origins) {
  const std::string scheme = scheme_of(request.uri);
  const bool web = scheme == "http" || scheme == "https";
  const std::string origin = origin_of(request.uri);
  const bool local = !origin.empty() && std::ranges::find(local_origins, origin) != local_origins.end();

  // Windows are made by the application, never by a page.
  if (request.new_window) return web && !local ? NavigationVerdict::open_externally : NavigationVerdict::refuse;

  if (local) return NavigationVerdict::allow;
  // Frames of our pages: blank and inline documents. Local files load as
  // images and media (not navigations); as documents they would run under an
  // origin that may read every other file in the scope.
  if (scheme == "about" || scheme == "data" || scheme == "blob") return NavigationVerdict::allow;
  // A page of the web: what the user clicked opens in the browser; loads a
  // script or a frame starts by itself are dropped, so no page can make the
  // browser pop up on its own.
  if (web) return request.user_gesture ? NavigationVerdict::open_externally : NavigationVerdict::refuse;
  return NavigationVerdict::refuse;
}

}  // namespace kestro::shell::gtk
