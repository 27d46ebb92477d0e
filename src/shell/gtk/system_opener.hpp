// Hands an address to the user's own program for it (normally "xdg-open").
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace kestro::shell::gtk {

// Starts `command` with `uri` as its last argument: an argument vector, no
// shell, nothing to quote. The child gets a clean signal mask and SIGPIPE's
// default action back, so the browser it starts behaves normally.
std::expected<void, std::string> open_with_system(const std::vector<std::string>& command, const std::string& uri);

}  // namespace kestro::shell::gtk
