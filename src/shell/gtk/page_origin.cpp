#include "shell/gtk/page_origin.hpp"

#include <algorithm>
#include <cctype>

#include <glib.h>

namespace kestro::shell::gtk {

namespace {
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
}  // namespace

std::string origin_of(std::string_view uri) {
  std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return {};
  std::string origin;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (scheme && host && *host) {
    std::string s = lower(scheme), h = lower(host);
    int port = g_uri_get_port(parsed);
    if ((s == "http" && port == 80) || (s == "https" && port == 443)) port = -1;
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    origin = s + "://" + h;
    if (port >= 0) origin += ":" + std::to_string(port);
  }
  g_uri_unref(parsed);
  return origin;
}

std::string scheme_of(std::string_view uri) {
  std::string text(uri);
  char* scheme = g_uri_parse_scheme(text.c_str());
  if (!scheme) return {};
  std::string out = lower(scheme);
  g_free(scheme);
  return out;
}

}  // namespace kestro::shell::gtk
