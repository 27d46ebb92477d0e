/*
 * Turns the bytes of a response body into UTF-8 text. A charset label taken from the Content-Type
 * selects an iconv conversion; without a label, with a UTF-8 one, or when iconv cannot open the
 * label, a hand-written UTF-8 check copies the bytes instead. Both paths put U+FFFD where bytes do
 * not decode and carry on behind them.
 */
#include "net/body_text.hpp"

#include <iconv.h>

#include <cerrno>
#include <vector>

#include "util/ascii_text.hpp"

namespace kestro::net {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Walks the pieces after each semicolon, so the media type itself is never examined. An empty
// charset value does not end the search. For example, text/html; charset="ISO-8859-1" gives
// iso-8859-1.
std::optional<std::string> charset_of(std::string_view content_type) {
  std::size_t start = content_type.find(';');
  while (start != std::string_view::npos) {
    std::size_t end = content_type.find(';', start + 1);
    std::string_view parameter =
        util::trim_blanks(content_type.substr(start + 1, end == std::string_view::npos ? end : end - start - 1));
    auto equals = parameter.find('=');
    if (equals != std::string_view::npos && util::ascii_lower(util::trim_blanks(parameter.substr(0, equals))) == "charset") {
      std::string_view value = util::trim_blanks(parameter.substr(equals + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (!value.empty()) return util::ascii_lower(value);
    }
    start = end;
  }
  return std::nullopt;
}

// Labels as decoders on the web read them: the Latin-1 names mean Windows-1252.
std::string iconv_name(const std::string& label) {
  if (label == "iso-8859-1" || label == "latin1" || label == "us-ascii" || label == "ascii" || label == "l1" ||
      label == "iso8859-1" || label == "cp1252")
    return "WINDOWS-1252";
  return label;
}

// Empty only when iconv has no decoder for the label; bad input bytes never make it so.
std::optional<std::string> convert(const std::string& charset, std::string_view bytes) {
  iconv_t cd = iconv_open("UTF-8", iconv_name(charset).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::vector<char> buffer(4096);
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* dst = buffer.data();
    std::size_t dst_left = buffer.size();
    std::size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
    // Output written before an error still counts, so it is kept ahead of any replacement
    // character.
    out.append(buffer.data(), buffer.size() - dst_left);
    if (rc != static_cast<std::size_t>(-1)) continue;
    // Only the buffer was full: iconv has advanced the input, and the next pass resumes there.
    if (errno == E2BIG) continue;
    out += replacement;  // EILSEQ: an invalid sequence; EINVAL: cut off at the end
    if (errno == EINVAL) break;
    // Stepping over one byte guarantees progress; decoding is tried again from the next.
    ++in;
    --in_left;
  }
  iconv_close(cd);
  return out;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = b[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      // The narrower second-byte ranges shut out overlong forms (E0, F0), surrogates (ED) and
      // values above U+10FFFF (F4).
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      out += replacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < length; ++k) {
      if (i + k >= n) break;
      unsigned char next = b[i + k];
      unsigned char lo = k == 1 ? low : 0x80;
      unsigned char hi = k == 1 ? high : 0xBF;
      if (next < lo || next > hi) break;
    }
    if (k == length) {
      out.append(bytes.substr(i, length));
    } else {
      out += replacement;
    }
    // Only accepted bytes are skipped, at least the lead byte. E2 82 41 stops at k = 2: one
    // U+FFFD, then 41 is read afresh as "A".
    i += k;
  }
  return out;
}

std::string decode_body_text(std::optional<std::string_view> content_type, std::string_view body) {
  if (content_type) {
    auto charset = charset_of(*content_type);
    if (charset && *charset != "utf-8" && *charset != "utf8") {
      if (auto converted = convert(*charset, body)) return *converted;
    }
  }
  return lossy_utf8(body);
}

}  // namespace kestro::net
