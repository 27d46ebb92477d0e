/*
 * Builds the double-quoted, escaped form of a text. The input is first converted to valid UTF-8
 * and then walked one code point at a time, because the decoder takes sequence lengths from lead
 * bytes without checking them. The loop either replaces a code point with an escape or copies its
 * bytes unchanged.
 */
#include "zoduz/debug_quote.hpp"

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace kestro::zoduz {
namespace {

// Decodes one code point of valid UTF-8 at `text[i]` and advances `i`.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
  // The lead byte's payload bits come first, then six bits per continuation byte: 0xC3 0xA9 gives
  // (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = extra == 0 ? lead : extra == 1 ? (lead & 0x1F) : extra == 2 ? (lead & 0x0F) : (lead & 0x07);
  ++i;
  for (int k = 0; k < extra && i < text.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return cp;
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

std::string debug_quoted(std::string_view raw, QuoteRules rules) {
  const std::string text = util::lossy_utf8(raw);
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t cp = next_code_point(text, i);
    switch (cp) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      case U'\'':
        out += rules.escape_single_quote ? "\\'" : "'";
        continue;
      default: break;
    }
    if (is_control(cp)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      out.append(text, start, i - start);
    }
  }
  out += '"';
  return out;
}

}  // namespace kestro::zoduz
