// Local file work of a skill installation: unpacking an archive and copying
// the unpacked tree into the workspace.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kestro::gateway {

// Unpacks every entry below `target`; entries whose names would lead
// outside it are skipped. The target's parent is created first; an archive
// without usable entries leaves the target itself uncreated.
std::expected<void, std::string> extract_zip_to_dir(const std::filesystem::path& archive,
                                                    const std::filesystem::path& target);

// Copies the tree below `source` into `target` (created with its parents),
// overwriting files of the same name and keeping every other file there.
std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& source,
                                                    const std::filesystem::path& target);

}  // namespace kestro::gateway
