// The names of the agent service's files in the application local data
// folder, and the removal of leftovers of older layouts.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kestro::zoduz {

inline constexpr std::string_view executable_name = "kestro.exe";

// "kestro-" + V: the folder the archive of version V is unpacked into.
std::string version_dir_name(std::string_view version);
// "kestro-windows-" + V + ".zip"
std::string archive_file_name(std::string_view version);
// <base>/kestro/zoduz/kestro-windows-<V>.zip
std::string archive_download_url(std::string_view download_base, std::string_view version);
// The partial download beside `target`: ".part" appended to the whole name.
std::filesystem::path part_file_path(const std::filesystem::path& target);

// A plain file whose name starts with a service prefix ("kestro-windows-",
// "kestro-macos-aarch64-", "kestro-macos-x86_64-") and is neither an archive
// nor a partial download. Version folders and archives are kept.
bool is_leftover_name(std::string_view name);

// Deletes the leftovers in `folder`, calling `on_removed` with each file name
// before it is deleted. Every failure (listing, reading, deleting) is ignored.
void cleanup_old_service_files(const std::filesystem::path& folder,
                               const std::function<void(const std::string& name)>& on_removed);

}  // namespace kestro::zoduz
