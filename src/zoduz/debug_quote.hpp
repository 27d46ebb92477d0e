// Texts quoted the way error and log lines show names: in double quotes,
// with backslash escapes for quotes, backslashes and control characters.
#pragma once

#include <string>
#include <string_view>

namespace kestro::zoduz {

struct QuoteRules {
  bool escape_single_quote = false;
};

// "a\"b" for a"b; tab, CR and LF as \t, \r, \n; NUL as \0; other control
// characters as \u{hex}. Invalid UTF-8 is shown as U+FFFD.
std::string debug_quoted(std::string_view text, QuoteRules rules = {});

}  // namespace kestro::zoduz
