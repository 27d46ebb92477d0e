/*
 * Derives the service's archive, folder and part file names from a version or target, and clears
 * out stray files that carry the service prefixes. The clean-up walks one folder without
 * descending, lets is_leftover_name judge each name and then checks the entry's type before
 * deleting it.
 */
#include "zoduz/service_files.hpp"

#include <array>

#include "util/utf8.hpp"

namespace kestro::zoduz {

std::string version_dir_name(std::string_view version) { return "kestro-" + std::string(version); }

std::string archive_file_name(std::string_view version) { return "kestro-windows-" + std::string(version) + ".zip"; }

std::string archive_download_url(std::string_view download_base, std::string_view version) {
  return std::string(download_base) + "/kestro/zoduz/" + archive_file_name(version);
}

std::filesystem::path part_file_path(const std::filesystem::path& target) {
  std::filesystem::path part = target;
  // += appends without a separator, so "a.zip" becomes "a.zip.part"; /= would make it a child
  // path.
  part += ".part";
  return part;
}

// "kestro-windows-1.exe" is a leftover; "kestro-windows-1.zip" ends in a kept suffix, and
// "kestro-1" has no listed prefix.
bool is_leftover_name(std::string_view name) {
  constexpr std::array<std::string_view, 3> prefixes{"kestro-macos-aarch64-", "kestro-macos-x86_64-", "kestro-windows-"};
  constexpr std::array<std::string_view, 3> kept_suffixes{".tar.gz", ".zip", ".part"};
  bool prefixed = false;
  for (auto p : prefixes) prefixed = prefixed || name.starts_with(p);
  if (!prefixed) return false;
  for (auto s : kept_suffixes)
    if (name.ends_with(s)) return false;
  return true;
}

void cleanup_old_service_files(const std::filesystem::path& folder,
                               const std::function<void(const std::string& name)>& on_removed) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  while (it != std::filesystem::directory_iterator()) {
    const std::string name = util::lossy_utf8(it->path().filename().string());
    // Copied before the increment, which moves the iterator off this entry.
    const std::filesystem::path entry = it->path();
    // A failure to read the next entry ends the clean-up there.
    it.increment(ec);
    // Kept so that the entry already read is still handled before the walk ends.
    const bool last = static_cast<bool>(ec);
    if (is_leftover_name(name)) {
      std::error_code type_ec;
      // Does not follow links, so a link with a leftover's name is recognised and kept.
      const auto status = std::filesystem::symlink_status(entry, type_ec);
      if (!type_ec && !std::filesystem::is_directory(status) && !std::filesystem::is_symlink(status)) {
        if (on_removed) on_removed(name);
        std::error_code remove_ec;
        std::filesystem::remove(entry, remove_ec);
      }
    }
    if (last) return;
  }
}

}  // namespace kestro::zoduz
