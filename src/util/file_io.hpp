// Reading whole files and the one way this application writes them: a temp
// file in the same folder, fsync, rename over the target, fsync the folder.
// A crash or kill at any moment leaves either the old or the new content.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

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
// existing file keeps no hard links to the old content (rename replaces it);
// a symbolic link to a regular file stays, and the file it leads to is the
// one replaced.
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

// The application's own folders (data, configuration, logs, versions,
// skills, downloads) hold its keys, its store and the programs it runs: one
// that others may write to lets them rename a file of theirs over any of
// these. Folders made here are the user's alone whatever the umask.
//
// Makes `folder` and every missing folder above it, each new one 0700
// whatever the umask; folders that already exist are left as they are (a
// link to a folder counts as one). Sets `ec` like create_directories when a
// part is no folder or cannot be made.
void make_private_folders(const std::filesystem::path& folder, std::error_code& ec);

// `folder` as a private folder of this user: made as above when missing; an
// existing one must be a folder itself (no link) owned by this user, and
// loses what access group and others had. A text naming the folder when it
// cannot be had.
std::expected<void, std::string> own_private_folder(const std::filesystem::path& folder);

// The system's error text for an errno value, as messages show it.
std::string errno_text(int err);

// Makes the folder's entries (files created, renamed or removed in it) durable;
// best effort, as a folder that cannot be opened has nothing of ours to keep.
void sync_folder(const std::filesystem::path& folder);

}  // namespace kestro::util
