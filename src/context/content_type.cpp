#include "context/content_type.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>

#include "util/ascii_text.hpp"

namespace kestro::context {
namespace {

bool starts_with(std::string_view bytes, std::string_view magic) { return bytes.starts_with(magic); }

// Formats a browser must not take for anything else, by their signatures.
std::optional<std::string_view> sniff(std::string_view b) {
  using namespace std::string_view_literals;
  if (starts_with(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with(b, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts_with(b, "GIF87a"sv) || starts_with(b, "GIF89a"sv)) return "image/gif";
  if (b.size() >= 12 && starts_with(b, "RIFF"sv) && b.substr(8, 4) == "WEBP"sv) return "image/webp";
  if (starts_with(b, "wOFF"sv)) return "font/woff";
  if (starts_with(b, "wOF2"sv)) return "font/woff2";
  if (starts_with(b, "\x00\x01\x00\x00\x00"sv)) return "font/ttf";
  if (starts_with(b, "OTTO"sv)) return "font/otf";
  return std::nullopt;
}

// The extension of the last path segment, without the dot; empty when none.
std::string extension_of(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return util::ascii_lower(name.substr(dot + 1));
}

std::string_view by_extension(const std::string& ext) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> table{{
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
      {"bin", "application/octet-stream"},
      {"", "application/octet-stream"},
  }};
  for (const auto& [e, type] : table)
    if (e == ext) return type;
  return "text/html";
}

}  // namespace

std::string content_type_for(std::string_view path, std::string_view bytes) {
  std::string ext = extension_of(path);
  // An SVG is text and says nothing in its first bytes that a sniffer could
  // trust; its name decides.
  if (ext != "svg")
    if (auto sniffed = sniff(bytes)) return std::string(*sniffed);
  return std::string(by_extension(ext));
}

}  // namespace kestro::context
