// What a web view does with a navigation: our pages stay in the view, links
// to the web go to the user's browser, and nothing else is loaded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestro::shell::gtk {

enum class NavigationVerdict { allow, refuse, open_externally };

struct NavigationRequest {
  std::string_view uri;
  bool new_window = false;    // target="_blank", window.open
  bool user_gesture = false;  // a click, not a script or a redirect
};

// `local_origins`: the origins whose pages a view may show.
NavigationVerdict decide_navigation(const NavigationRequest& request, const std::vector<std::string>& local_origins);

}  // namespace kestro::shell::gtk
