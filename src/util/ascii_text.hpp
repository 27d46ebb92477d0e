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

// 0-15 for a hexadecimal digit of either case, else -1.
int hex_digit_value(char c);

// "%XX" decoded (and "+" as a space when `plus_space`, as in form fields);
// a "%" not followed by two hex digits stays as it is.
std::string url_decode(std::string_view text, bool plus_space = false);

}  // namespace kestro::util
