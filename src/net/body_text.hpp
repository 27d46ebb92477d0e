// A response body as text: decoded by the charset its Content-Type names
// (UTF-8 when it names none or one this system cannot decode), with every
// undecodable byte sequence replaced by U+FFFD. Never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro::net {

std::string decode_body_text(std::optional<std::string_view> content_type, std::string_view body);

// UTF-8 with each maximal invalid subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace kestro::net
