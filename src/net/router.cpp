/*
 * Finds the handler for a method and path among routes tried in the order they were added. Paths
 * without placeholders are compared as text, and the others go through match_path, which also
 * collects the parameters. Lookups return pointers into the router's own storage, so all routes
 * should be added before the first lookup.
 */
#include "net/router.hpp"

#include <spdlog/spdlog.h>

#include <cctype>

namespace kestro::net {
namespace {

bool is_pattern(std::string_view path) {
  return path.find("{}") != std::string_view::npos || path == "*" || path.ends_with("/*");
}

// Empty parts are kept, the last one included: "/a//b/" gives "a", "", "b" and "", so "/a" and
// "/a/" differ.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = path.starts_with('/') ? 1 : 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

}  // namespace

bool match_path(std::string_view pattern, std::string_view path, std::vector<std::string>& params) {
  params.clear();
  const auto want = split_path(pattern);
  const auto have = split_path(path);
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "*" && i + 1 == want.size()) {
      std::string rest;
      for (std::size_t j = i; j < have.size(); ++j) rest += (j > i ? "/" : "") + std::string(have[j]);
      params.push_back(std::move(rest));
      return true;
    }
    if (i >= have.size()) return false;
    if (want[i] == "{}") {
      if (have[i].empty()) return false;
      // Decoding comes after the split, so an encoded slash stays inside its parameter.
      params.push_back(url_decode(have[i]));
    } else if (want[i] != have[i]) {
      return false;
    }
  }
  return want.size() == have.size();
}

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
  // Worked out before `path` is moved into the route.
  const bool pattern = is_pattern(path);
  routes_.push_back(Route{method, std::move(path), std::move(handler), std::move(options), pattern});
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = Route{http::verb::unknown, "*", std::move(handler), {}, true};
  return *this;
}

Router& Router::add_websocket(std::string path, HeadCheck admit, WebSocketHandler handler) {
  sockets_.push_back(SocketRoute{std::move(path), std::move(admit), std::move(handler)});
  return *this;
}

Router::Match Router::find(http::verb method, std::string_view path) const {
  Match match;
  std::vector<std::string> params;
  for (const auto& route : routes_) {
    if (route.pattern ? !match_path(route.path, path, params) : route.path != path) continue;
    // The first route fitting both path and method wins, so a placeholder route added before a
    // literal one takes its requests. A path that fits under another method only adds to `allow`,
    // and the search goes on.
    if (route.method == method) {
      match.route = &route;
      match.allow.clear();
      match.params = std::move(params);
      return match;
    }
    if (!match.allow.empty()) match.allow += ", ";
    match.allow += to_std_view(http::to_string(route.method));
  }
  // The fallback serves paths that no route knows. A known path with the wrong method leaves its
  // methods in `allow`, such as "GET, POST".
  if (match.allow.empty() && fallback_) match.route = &*fallback_;
  return match;
}

const Router::SocketRoute* Router::find_websocket(std::string_view path) const {
  for (const auto& socket : sockets_)
    if (socket.path == path) return &socket;
  return nullptr;
}

}  // namespace kestro::net
