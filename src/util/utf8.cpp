/*
 * Checks, repairs and cuts UTF-8. Checking and repairing walk the text with valid_sequence(),
 * which reports either a sequence's length or how many bytes to skip; cutting looks only at the
 * bytes around the limit.
 */
#include "util/utf8.hpp"

namespace kestro::util {
namespace {

// Length of the valid sequence starting at `i`, or 0 when it is invalid;
// `invalid_len` receives how many bytes the invalid subpart spans.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& invalid_len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  invalid_len = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // Only the second byte's range depends on the first: 0xE0 and 0xF0 raise the lower end against
  // overlong forms, 0xED shuts out surrogates and 0xF4 anything above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) need = 2, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) need = 2;
  else if (c == 0xED) need = 2, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) need = 2;
  else if (c == 0xF0) need = 3, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) need = 3, hi = 0x8F;
  else return 0;
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) return 0;
    // E2 82 41 fails at its third byte with 2 here, so lossy_utf8() writes one U+FFFD and goes on
    // at 41.
    invalid_len = k + 1;
  }
  return need + 1;
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 1;
    std::size_t n = valid_sequence(s, i, bad);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 1;
    std::size_t n = valid_sequence(s, i, bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string_view utf8_prefix(std::string_view bytes, std::size_t limit) {
  if (bytes.size() <= limit) return bytes;
  auto continuation = [&](std::size_t k) { return (static_cast<unsigned char>(bytes[k]) & 0xC0) == 0x80; };
  std::size_t at = limit;
  // Since size exceeds limit, bytes[limit] exists. C3 A9 with limit 1 steps back to 0 and yields
  // nothing.
  for (int back = 0; back < 3 && at > 0 && continuation(at); ++back) --at;
  // Four continuation bytes in a row belong to no character: cut where asked.
  return bytes.substr(0, continuation(at) ? limit : at);
}

}  // namespace kestro::util
