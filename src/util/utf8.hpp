#pragma once

#include <string>
#include <string_view>

namespace kestro::util {

// Valid UTF-8 as it is; every invalid sequence becomes U+FFFD (one per
// maximal invalid subpart, as WHATWG and most decoders do).
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The first `limit` bytes of `bytes` or fewer, never ending inside a UTF-8
// sequence (a cut character would show as a stray U+FFFD the sender never
// sent). Bytes that are no sequence are cut like any other byte.
std::string_view utf8_prefix(std::string_view bytes, std::size_t limit);

}  // namespace kestro::util
