// Unicode default full lower-case mapping (one character may become
// several, letters beyond ASCII included), for case-blind name matches.
#pragma once

#include <string>
#include <string_view>

namespace kestro::gateway {

// `text` must be UTF-8; invalid sequences are kept as they are.
std::string unicode_lower(std::string_view text);

}  // namespace kestro::gateway
