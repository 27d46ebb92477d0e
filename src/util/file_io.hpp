// Reading whole files and the one way this application writes them: a temp
// file in the same folder, fsync, rename over the target, fsync the folder.
// A crash or kill at any moment leaves either the old or the new content.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestro::util {

// The mode of the written file. A replaced file also keeps its owner and
// group; where they cannot be kept, group and others lose their access, so
// that the content never becomes readable by more people than before.
enum class FileSecrecy {
  normal,  // a new file 0644 (before the umask); a replaced one keeps its mode
  secret,  // 0600: the file holds secrets of the user
  // A new file is 0600; a replaced one keeps its mode, which the user may have
  // widened on purpose (a group that shares the file).
  secret_unless_shared,
};

std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Writes `bytes` to `path` atomically. The parent folder must exist. An
// existing file keeps no hard links to the old content (rename replaces it).
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   FileSecrecy secrecy = FileSecrecy::normal);

// Leftovers of writers that died. A writer holds an exclusive lock on the
// temporary file or folder it works in (hold_while_working) until it is
// renamed or removed; an entry of the same pattern that nobody holds was
// left by a writer that was killed, and may go.
//
// Locks `fd` (just created at `path`) for the writer and checks that `path`
// still names it: a clean-up may have taken the entry before the lock. False
// means: make a fresh entry.
bool hold_while_working(int fd, const std::filesystem::path& path);

// Removes (a folder with everything in it) each entry of `folder` whose name
// starts with `prefix` and whose rest satisfies `rest_matches`, unless a live
// writer holds it. Best effort: what cannot be inspected stays.
void remove_abandoned(const std::filesystem::path& folder, std::string_view prefix,
                      bool (*rest_matches)(std::string_view rest));

// The system's error text for an errno value, as messages show it.
std::string errno_text(int err);

// Makes the folder's entries (files created, renamed or removed in it) durable;
// best effort, as a folder that cannot be opened has nothing of ours to keep.
void sync_folder(const std::filesystem::path& folder);

}  // namespace kestro::util
