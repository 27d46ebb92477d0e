#pragma once

#include <string>
#include <string_view>

namespace kestro::util {

// Protocol text (schemes, hosts, header values, command options) compares in
// ASCII case only, whatever locale the toolkit set.
std::string ascii_lower(std::string_view text);

// At least one character, each of them 0-9.
bool all_ascii_digits(std::string_view text);

// Without leading and trailing spaces and tabs (HTTP's optional white space).
std::string_view trim_blanks(std::string_view text);

}  // namespace kestro::util
