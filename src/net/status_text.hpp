// The status line text of an HTTP status code, as messages quote it:
// "404 Not Found", and "<unknown status code>" in place of the phrase for a
// code that has no registered reason.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro::net {

// The registered reason phrase of `code`, if it has one.
std::optional<std::string_view> reason_phrase(int code);

// "302 Found"; "599 <unknown status code>". Codes outside 100..999 are
// written as given, still with the unknown marker.
std::string status_text(int code);

}  // namespace kestro::net
