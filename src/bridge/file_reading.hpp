// Reading a file as text, and one level of a folder, for the pages. Paths
// are used as the page passes them (relative ones against the current folder).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "bridge/bridge_endpoints.hpp"
#include "core/records.hpp"

namespace kestro::bridge {

// The whole content when it is valid UTF-8 (a byte-order mark stays). Only
// regular files up to `size_limit` bytes are read: a FIFO or a device is
// refused without waiting on it. Fails with "读取文件失败: <path> - <cause>".
std::expected<std::string, std::string> read_file(const std::string& path,
                                                  std::uint64_t size_limit = read_file_size_limit);

// The folder's direct entries in the order the system lists them. Entries
// are described by themselves: a link is never followed.
std::expected<std::vector<core::DirectoryEntry>, std::string> list_directory(const std::string& path);

// The compact JSON text of the listing ("[]" for an empty folder).
std::string directory_entries_json(const std::vector<core::DirectoryEntry>& entries);

// list_directory as JSON text, or "读取目录失败: <path> - <cause>".
std::expected<std::string, std::string> read_directory(const std::string& path);

}  // namespace kestro::bridge
