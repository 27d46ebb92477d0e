// Local file work of a skill installation: unpacking an archive and copying
// the unpacked tree into the workspace.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace kestro::gateway {

// A skill is a few folders of text and scripts. A small archive can claim
// far more than that (a few kilobytes of Deflate data unpack to gigabytes):
// such an archive is refused before anything is written, so it cannot fill
// the disk.
struct UnpackLimits {
  std::uint64_t max_entries = 100'000;
  std::uint64_t max_total_size = 1024ull * 1024 * 1024;
};

// Unpacks every entry below `target`; entries whose names would lead
// outside it are skipped. The target's parent is created first; an archive
// without usable entries leaves the target itself uncreated. An archive over
// a limit fails with "解压文件失败: " and the reason, and writes nothing.
// Recorded permission bits are not applied.
std::expected<void, std::string> extract_zip_to_dir(const std::filesystem::path& archive,
                                                    const std::filesystem::path& target,
                                                    const UnpackLimits& limits = {});

// Copies the tree below `source` into `target` (created with its parents),
// overwriting files of the same name and keeping every other file there.
std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& source,
                                                    const std::filesystem::path& target);

}  // namespace kestro::gateway
