#pragma once

#include <string>
#include <string_view>

namespace kestro::util {

// Valid UTF-8 as it is; every invalid sequence becomes U+FFFD (one per
// maximal invalid subpart, as WHATWG and most decoders do).
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace kestro::util
