// The downloaded update kept for a later install: one file named
// "kestro-update-<ms since the epoch>.tmp" in a folder of the temporary
// folder that belongs to this user alone (0700), written 0600 through a
// fresh file and a rename. The folder holds only the recorded file: recording
// one deletes the others.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestro::updates {

inline constexpr std::string_view update_file_prefix = "kestro-update-";
inline constexpr std::string_view update_file_suffix = ".tmp";

// "<temp>/kestro-updates-<uid>", created when missing. A folder there that
// is a link, not ours or open to others is refused (others) or closed (ours).
std::expected<std::filesystem::path, std::string> private_update_folder(const std::filesystem::path& temp);

// The file name for a save at `millis`.
std::filesystem::path update_file_in(const std::filesystem::path& folder, std::string_view millis);

// Writes `bytes` to `path`. Until keep_only_update_file or a failed write,
// the file counts as a save in flight that no clean-up removes.
std::expected<void, std::string> write_update_file(const std::filesystem::path& path, std::string_view bytes);

// Called under AppState's lock as `path` becomes the recorded update file:
// removes the folder's other update files, except those that other checks
// are still writing (one of them records its own file next).
void keep_only_update_file(const std::filesystem::path& path);

// Removes this user's update files below `temp` (a newer version has
// confirmed itself, so none of them is needed again).
void remove_update_files(const std::filesystem::path& temp);

// A path as a diagnostic rendering quotes it: in double quotes, with every
// backslash and double quote escaped.
std::string quoted_path(std::string_view path);

}  // namespace kestro::updates
