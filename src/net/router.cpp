#include "net/router.hpp"

#include <spdlog/spdlog.h>

namespace kestro::net {

Router& Router::add(http::verb method, std::string path, Handler handler, RouteOptions options) {
  for (auto& route : routes_) {
    if (route.method == method && route.path == path) {
      spdlog::warn("http router: route {} {} registered twice, the later one serves",
                   to_std_view(http::to_string(method)), path);
      route.handler = std::move(handler);
      route.options = std::move(options);
      return *this;
    }
  }
  routes_.push_back(Route{method, std::move(path), std::move(handler), std::move(options)});
  return *this;
}

Router::Match Router::find(http::verb method, std::string_view path) const {
  Match match;
  for (const auto& route : routes_) {
    if (route.path != path) continue;
    if (route.method == method) {
      match.route = &route;
      match.allow.clear();
      return match;
    }
    if (!match.allow.empty()) match.allow += ", ";
    match.allow += to_std_view(http::to_string(route.method));
  }
  return match;
}

}  // namespace kestro::net
