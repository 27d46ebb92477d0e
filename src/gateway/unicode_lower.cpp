#include "gateway/unicode_lower.hpp"

#include <glib.h>

#include <memory>

#include "util/utf8.hpp"

namespace kestro::gateway {
namespace {

std::string lower_segment(std::string_view segment) {
  std::unique_ptr<gchar, decltype(&g_free)> lowered(
      g_utf8_strdown(segment.data(), static_cast<gssize>(segment.size())), &g_free);
  return lowered ? std::string(lowered.get()) : std::string(segment);
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  if (!util::is_valid_utf8(text)) return std::string(text);
  // GLib works on C strings; a NUL inside the text is kept in its place.
  std::string out;
  for (;;) {
    const auto nul = text.find('\0');
    out += lower_segment(text.substr(0, nul));
    if (nul == std::string_view::npos) return out;
    out += '\0';
    text.remove_prefix(nul + 1);
  }
}

}  // namespace kestro::gateway
