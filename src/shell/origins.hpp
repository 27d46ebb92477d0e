// The origins under which our own pages run. The custom-scheme form is what
// the windows load; the http form is kept in every allow-list that peers use
// (the office server, the agent service's cross-origin list).
#pragma once

#include <array>
#include <string_view>

namespace kestro::shell {

inline constexpr std::string_view scheme_origin = "kestro://localhost";
inline constexpr std::string_view http_origin = "http://kestro.localhost";
inline constexpr std::array<std::string_view, 2> own_origins{scheme_origin, http_origin};
inline constexpr std::array<std::string_view, 2> development_origins{"http://localhost:1420", "http://127.0.0.1:1420"};

// Pages served by us or by the development server.
inline bool is_app_origin(std::string_view origin) {
  for (auto o : own_origins)
    if (o == origin) return true;
  for (auto o : development_origins)
    if (o == origin) return true;
  return false;
}

}  // namespace kestro::shell
