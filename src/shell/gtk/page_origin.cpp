/*
 * Reduces an address to a normalised origin or scheme with GLib's URI parser, so that different
 * spellings of one origin compare equal as plain strings.
 */
#include "shell/gtk/page_origin.hpp"

#include <algorithm>
#include <cctype>

#include <glib.h>

#include "util/ascii_text.hpp"

namespace kestro::shell::gtk {

std::string origin_of(std::string_view uri) {
  std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return {};
  std::string origin;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (scheme && host && *host) {
    std::string s = util::ascii_lower(scheme), h = util::ascii_lower(host);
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
  std::string out = util::ascii_lower(scheme);
  g_free(scheme);
  return out;
}

}  // namespace kestro::shell::gtk
