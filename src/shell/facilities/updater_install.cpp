/*
 * Unpacks a release below the install root, makes it current and starts it when the application
 * ends. place_release stores the archive and unpacks it under temporary names, then renames the
 * folder to its version and switches the link; keeping all of this below one root lets the renames
 * stay within one file system. Calls on the same root must not overlap, since each begins by
 * deleting the temporary names it finds. start_after_exit is a separate step that takes the
 * executable's path.
 */
#include "shell/facilities/updater_install.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process.hpp"
#include "util/crypto.hpp"
#include "util/file_io.hpp"
#include "util/uuid.hpp"
#include "util/zip_reader.hpp"

namespace kestro::shell::facilities {
namespace fs = std::filesystem;

namespace {

// All three start with a dot, which usable_folder_name refuses for versions, so the sweep cannot
// hit a release folder. A further temporary prefix needs the dot too, and a test in
// remove_leftovers.
constexpr std::string_view staging_prefix = ".staging-";
constexpr std::string_view incoming_prefix = ".incoming-";
constexpr std::string_view link_prefix = ".current-";

std::string unique_suffix() { return util::to_hex(util::random_bytes(8)); }

// The version names a folder of its own: one path component, never a
// hidden name that the leftover sweep could take for its own.
bool usable_folder_name(std::string_view name) {
  // The dot test also rules out "." and "..", and a version named like the link would collide with
  // the name switch_current renames onto.
  if (name.empty() || name.front() == '.' || name == current_release_link) return false;
  for (char c : name)
    if (c == '/' || c == '\0') return false;
  return true;
}

// Failures to list or delete are ignored: the random suffixes keep new names apart from whatever
// stays behind.
void remove_leftovers(const fs::path& root) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(staging_prefix) || name.starts_with(incoming_prefix) || name.starts_with(link_prefix)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

std::string zip_failure(const util::ZipError& e) {
  return e.entry_name.empty() ? e.cause : e.entry_name + ": " + e.cause;
}

// lstat does not follow a link, so a symbolic link under the program's name is not accepted, even
// if it points to an executable.
bool is_executable_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

// Moves the staged folder to `target`. An existing folder of the same
// version (an earlier attempt) is swapped out in one step and then removed.
std::expected<void, std::string> move_into_place(const fs::path& staging, const fs::path& target) {
  // A plain rename would replace an empty folder and fail on a filled one; with this flag any
  // existing target gives EEXIST.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EEXIST) return std::unexpected("cannot move the release to " + target.string() + ": " + util::errno_text(errno));
  // After the exchange the staging name holds the old folder, so the removal below deletes the old
  // files and not the new ones. The target name exists throughout, so a link to it never dangles.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
    return std::unexpected("cannot replace " + target.string() + ": " + util::errno_text(errno));
  std::error_code ignored;
  fs::remove_all(staging, ignored);
  return {};
}

std::expected<void, std::string> switch_current(const fs::path& root, const std::string& version) {
  // symlink cannot replace an existing name, so the link is made under a temporary name and
  // renamed over the old one.
  const fs::path temp = root / (std::string(link_prefix) + unique_suffix());
  // A relative target keeps the tree movable as a whole.
  if (::symlink(version.c_str(), temp.c_str()) != 0)
    return std::unexpected("cannot create the link to " + version + ": " + util::errno_text(errno));
  if (::rename(temp.c_str(), (root / current_release_link).c_str()) != 0) {
    // Saved first, because unlink may overwrite errno before the message is built.
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected("cannot switch to " + version + ": " + util::errno_text(err));
  }
  // Asks for the renamed entry to reach the disk. A failure is ignored, since the switch has
  // already taken effect.
  if (int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

std::expected<fs::path, std::string> place_release(const fs::path& root, std::string_view version,
                                                   std::string_view zip_bytes, std::string_view executable) {
  const std::string folder_name(version);
  if (!usable_folder_name(folder_name)) return std::unexpected("unusable release version \"" + folder_name + "\"");
  std::error_code ec;
  util::make_private_folders(root, ec);
  if (ec) return std::unexpected("cannot create " + root.string() + ": " + ec.message());
  // Must run before this call creates its own temporary names, or it would delete them.
  remove_leftovers(root);

  const std::string suffix = unique_suffix();
  const fs::path incoming = root / (std::string(incoming_prefix) + suffix + ".zip");
  const fs::path staging = root / (std::string(staging_prefix) + suffix);
  auto cleanup = [&] {
    std::error_code ignored;
    fs::remove(incoming, ignored);
    fs::remove_all(staging, ignored);
  };

  if (auto written = util::write_file_atomic(incoming, zip_bytes, util::FileSecrecy::secret); !written)
    return std::unexpected("cannot store the release file: " + written.error());
  auto archive = util::ZipArchive::open(incoming);
  if (!archive) {
    cleanup();
    return std::unexpected("the release is no readable ZIP archive: " + zip_failure(archive.error()));
  }
  // The application's programs keep their execute bits, nothing else of the recorded modes.
  if (auto unpacked = archive->extract_all(staging, {.execute_bits = true}); !unpacked) {
    cleanup();
    return std::unexpected("cannot unpack the release: " + zip_failure(unpacked.error()));
  }
  // The result is not looked at: an archive left behind is swept by the next install.
  fs::remove(incoming, ec);
  // Checked before the move, so an archive without the program never gets a version folder or
  // becomes current.
  if (!is_executable_file(staging / executable)) {
    cleanup();
    return std::unexpected("the release holds no executable " + std::string(executable));
  }
  if (auto moved = move_into_place(staging, root / folder_name); !moved) {
    cleanup();
    return std::unexpected(moved.error());
  }
  // Staging has been moved away by now. The version folder stays, and a later attempt at the same
  // version replaces it.
  if (auto switched = switch_current(root, folder_name); !switched) return std::unexpected(switched.error());
  // For version 1.2.0 this is root/current/executable with "current" pointing to 1.2.0, so the
  // path follows later switches.
  return root / current_release_link / executable;
}

void start_after_exit(App& app, fs::path executable) {
  // On the main thread, where the before-exit work runs too: the new start
  // is queued behind the single-instance release that the application
  // registered at start-up.
  app.post_main([&app, executable = std::move(executable)] {
    // The hook takes its own copy of the path, as the posted task may be gone when it runs. It
    // must be registered before the exit call below.
    app.on_before_exit([executable] {
      platform::SpawnOptions options;
      options.in = platform::Stdio::null;
      options.detach = platform::Detach::session;
      auto child = platform::Child::spawn({executable.string()}, std::move(options));
      if (child) spdlog::info("[更新] 已启动新版本: {}", executable.string());
      else spdlog::error("[更新] 启动新版本失败: {}", child.error());
    });
    app.exit(0);
  });
}

}  // namespace kestro::shell::facilities
