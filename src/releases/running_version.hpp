// The version this program runs as. Normally the build's own. Where the
// updates come from a stand-in on this machine, a file "<program>.version"
// beside the executable may name another one, so that a test can make a
// release of this very program without a second build; no remote update
// server can make use of it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestro::releases {

inline constexpr const char* version_file_suffix = ".version";

const std::string& running_version();
// Called once at start, before any thread asks.
void set_running_version(std::string version);

// The first line of "<executable>.version", when that file is there and holds one.
std::optional<std::string> version_beside(const std::filesystem::path& executable);

}  // namespace kestro::releases
