// The tolerant reading of a hand-edited configuration: leading byte-order
// marks and surrounding white space go, and so does every comma that stands
// before a closing bracket or brace. It works on the raw text and knows no
// string literals, so such a comma inside a string goes too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestro::gateway {

std::string strip_trailing_commas(std::string_view text);

// Byte length of the Unicode White_Space character that starts at `at`, or 0.
std::size_t unicode_space_length(std::string_view text, std::size_t at);

// All leading U+FEFF removed, then white space trimmed at both ends.
std::string_view trim_bom_and_space(std::string_view text);

}  // namespace kestro::gateway
