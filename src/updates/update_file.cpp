/*
 * Saves a downloaded update below a temporary folder and clears out older ones. A save has two
 * steps: write_update_file registers the path in a process-wide set and writes the bytes, then
 * keep_only_update_file unregisters it and deletes the folder's other update files. That set is
 * the state concurrent checks share, and each clean-up consults it so that it spares a file
 * another check has yet to record.
 */
#include "updates/update_file.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "util/file_io.hpp"

namespace kestro::updates {
namespace fs = std::filesystem;

namespace {

fs::path update_folder_in(const fs::path& temp) { return temp / ("kestro-updates-" + std::to_string(::geteuid())); }

}  // namespace

std::expected<fs::path, std::string> private_update_folder(const fs::path& temp) {
  const fs::path folder = update_folder_in(temp);
  // The temporary folder is shared: whatever stands at that name must be our
  // own private folder, not a link or another user's folder.
  if (auto own = util::own_private_folder(folder); !own) return std::unexpected(own.error());
  return folder;
}

fs::path update_file_in(const fs::path& folder, std::string_view millis) {
  return folder / (std::string(update_file_prefix) + std::string(millis) + std::string(update_file_suffix));
}

namespace {

// The files that checks of this process are writing or about to record.
struct SavesInFlight {
  std::mutex mutex;
  std::set<fs::path> paths;

  static SavesInFlight& get() {
    static SavesInFlight saves;
    return saves;
  }
  void add(const fs::path& p) {
    std::lock_guard lock(mutex);
    paths.insert(p);
  }
  void remove(const fs::path& p) {
    std::lock_guard lock(mutex);
    paths.erase(p);
  }
  bool contains(const fs::path& p) {
    std::lock_guard lock(mutex);
    return paths.contains(p);
  }
};

}  // namespace

std::expected<void, std::string> write_update_file(const fs::path& path, std::string_view bytes) {
  // Registered before the write begins, so a clean-up that runs meanwhile already passes the path
  // by. On success it stays registered until keep_only_update_file.
  SavesInFlight::get().add(path);
  if (auto written = util::write_file_atomic(path, bytes, util::FileSecrecy::secret); !written) {
    SavesInFlight::get().remove(path);
    return std::unexpected(written.error());
  }
  return {};
}

namespace {

void remove_update_files_except(const fs::path& folder, const fs::path& kept) {
  auto& saves = SavesInFlight::get();
  std::error_code ec;
  // The error-code forms do not throw: a folder that cannot be opened skips the loop, and a failed
  // step ends it with the remaining files left in place.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->path() == kept || !name.starts_with(update_file_prefix) || !name.ends_with(update_file_suffix)) continue;
    if (saves.contains(it->path())) continue;
    std::error_code removed;
    // A file that is already gone makes remove return false with no error, so only a real failure
    // is logged.
    if (!fs::remove(it->path(), removed) && removed)
      spdlog::warn("[更新] 删除旧的更新文件失败: {}: {}", it->path().string(), removed.message());
  }
}

}  // namespace

void keep_only_update_file(const fs::path& path) {
  SavesInFlight::get().remove(path);
  remove_update_files_except(path.parent_path(), path);
}

void remove_update_files(const fs::path& temp) {
  std::error_code ec;
  // Returns before private_update_folder, which would create a missing folder just to clean it.
  // symlink_status looks at the name itself, so a dangling link still counts as present.
  if (!fs::exists(fs::symlink_status(update_folder_in(temp), ec))) return;
  if (auto folder = private_update_folder(temp)) remove_update_files_except(*folder, {});
}

// For example a"b\c becomes "a\"b\\c".
std::string quoted_path(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace kestro::updates
