// Installing a release on this system: the release file is a ZIP of the
// application folder. It is unpacked into a staging folder beside the
// installed releases, moved to its version's folder, and the link "current"
// is switched to it in one rename, so a failure at any earlier step leaves
// the installed release as it was. The new executable starts once this
// process has done its own before-exit work (which releases the
// single-instance socket, so the new start does not hand over to us).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace kestro::shell::facilities {

inline constexpr const char* current_release_link = "current";

// Puts the release in place below `root` and makes it current; answers the
// executable's path through the link. Leftovers of an interrupted earlier
// install are removed first.
std::expected<std::filesystem::path, std::string> place_release(const std::filesystem::path& root,
                                                                std::string_view version, std::string_view zip_bytes,
                                                                std::string_view executable);

// Ends the application with exit code 0 through its own exit path, and
// starts `executable` detached after the before-exit work of the shell.
void start_after_exit(App& app, std::filesystem::path executable);

}  // namespace kestro::shell::facilities
