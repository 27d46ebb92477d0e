/*
 * Removes commas that stand before a closing bracket or brace, after trimming the byte order mark
 * and outer white space. Fixed patterns are swept over the text until a sweep changes nothing, and
 * then one scan drops the commas whose gap no pattern covers. The trimming and that scan share one
 * test for white space, which works on UTF-8 bytes.
 */
#include "gateway/trailing_commas.hpp"

#include <array>

namespace kestro::gateway {
namespace {

constexpr std::string_view bom = "\xEF\xBB\xBF";

// Applied in this order in every sweep; each drops its leading comma.
constexpr std::array<std::string_view, 24> patterns = {
    ",\n        ]", ",\n      ]", ",\n    ]", ",\n  ]", ",\n]", ", ]",
    ",\r\n      ]", ",\r\n    ]", ",\r\n  ]", ",\r\n]",
    ",\n        }", ",\n      }", ",\n    }", ",\n  }", ",\n}", ", }",
    ",\r\n      }", ",\r\n    }", ",\r\n  }", ",\r\n}",
    ",\t}", ",\t]", ",  }", ",  ]",
};

// A single pass that does not search its own output again, so a match formed by a removal is left
// for a later pattern or sweep.
std::string replace_all(const std::string& text, std::string_view pattern) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(pattern, from);
    if (at == std::string::npos) break;
    out.append(text, from, at - from);
    out.append(pattern.substr(1));
    from = at + pattern.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

// The match must be exactly len bytes long, so that the character ends where the text ends. For a
// text ending in C2 A0, length 1 fails and length 2 matches.
std::size_t last_space_length(std::string_view text) {
  // White space characters are at most three bytes long.
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len)
    if (unicode_space_length(text, text.size() - len) == len) return len;
  return 0;
}

}  // namespace

std::size_t unicode_space_length(std::string_view s, std::size_t at) {
  if (at >= s.size()) return 0;
  // Bytes past the end read as 0, which matches no sequence, so a character cut off at the end is
  // not taken for white space.
  auto b = [&](std::size_t k) { return at + k < s.size() ? static_cast<unsigned char>(s[at + k]) : 0; };
  const unsigned char c = b(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;                      // U+0085, U+00A0
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;                         // U+1680
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;                                                                      // U+2000..200A, 2028, 2029, 202F
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;                         // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;                         // U+3000
  return 0;
}

// The result is a view into the caller's text and is valid only as long as that text is.
std::string_view trim_bom_and_space(std::string_view text) {
  while (text.starts_with(bom)) text.remove_prefix(bom.size());
  while (std::size_t n = unicode_space_length(text, 0)) text.remove_prefix(n);
  while (std::size_t n = last_space_length(text)) text.remove_suffix(n);
  return text;
}

std::string strip_trailing_commas(std::string_view input) {
  std::string text(trim_bom_and_space(input));

  // Ends because each replacement shortens the text by one byte. ",, ]" becomes ", ]" in the first
  // sweep and " ]" in the second; the third finds nothing.
  for (;;) {
    std::string swept = text;
    for (auto pattern : patterns) swept = replace_all(swept, pattern);
    if (swept == text) break;
    text = std::move(swept);
  }

  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ',') {
      std::size_t j = i + 1;
      while (std::size_t n = unicode_space_length(text, j)) j += n;
      // Only the comma is dropped and the gap after it stays. "[1,]" matches no pattern and
      // becomes "[1]" here.
      if (j < text.size() && (text[j] == ']' || text[j] == '}')) continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace kestro::gateway
