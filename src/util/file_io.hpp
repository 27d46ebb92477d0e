// Reading whole files and the one way this application writes them: a temp
// file in the same folder, fsync, rename over the target, fsync the folder.
// A crash or kill at any moment leaves either the old or the new content.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestro::util {

enum class FileSecrecy {
  normal,  // 0644 (before the umask)
  secret,  // 0600: the file holds secrets of the user
};

std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Writes `bytes` to `path` atomically. The parent folder must exist. An
// existing file keeps no hard links to the old content (rename replaces it).
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   FileSecrecy secrecy = FileSecrecy::normal);

// The system's error text for an errno value, as messages show it.
std::string errno_text(int err);

// Makes the folder's entries (files created, renamed or removed in it) durable;
// best effort, as a folder that cannot be opened has nothing of ours to keep.
void sync_folder(const std::filesystem::path& folder);

}  // namespace kestro::util
