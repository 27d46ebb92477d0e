// Opening a folder, file or link with the user's default application.
#pragma once

#include <expected>
#include <string>

namespace kestro::platform {

inline constexpr const char* default_opener = "xdg-open";

// Starts `opener` with `target` as its one argument (never through a shell)
// and does not wait for it.
std::expected<void, std::string> open_with_system(const std::string& target, const std::string& opener = default_opener);

}  // namespace kestro::platform
