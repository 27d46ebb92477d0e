#include "releases/install.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/process.hpp"
#include "releases/launch.hpp"
#include "util/crypto.hpp"
#include "util/file_io.hpp"
#include "util/uuid.hpp"
#include "util/zip_reader.hpp"

namespace kestro::releases {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view staging_prefix = ".staging-";
constexpr std::string_view incoming_prefix = ".incoming-";
// What a check run may say before it counts as talking too much.
constexpr std::size_t check_output_limit = 64 * 1024;

std::atomic<int> installs_under_way{0};

std::string unique_suffix() { return util::to_hex(util::random_bytes(8)); }

// The version names a folder of its own: one path component, never a
// hidden name that the leftover sweep could take for its own.
bool usable_folder_name(std::string_view name) {
  if (name.empty() || is_install_leftover(name) || name == current_release_link || name == previous_release_link ||
      name == release_state_file || name == unreadable_state_file || name == trial_lock_file)
    return false;
  for (char c : name)
    if (c == '/' || c == '\0') return false;
  return true;
}

void remove_leftovers(const fs::path& root) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(staging_prefix) || name.starts_with(incoming_prefix)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

std::string zip_failure(const util::ZipError& e) {
  return e.entry_name.empty() ? e.cause : e.entry_name + ": " + e.cause;
}

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

// Moves the staged folder to `target`. An existing folder of the same
// version (an earlier attempt) is swapped out in one step and then removed.
std::expected<void, std::string> move_into_place(const fs::path& staging, const fs::path& target) {
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EEXIST) return std::unexpected("cannot move the release to " + target.string() + ": " + util::errno_text(errno));
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
    return std::unexpected("cannot replace " + target.string() + ": " + util::errno_text(errno));
  std::error_code ignored;
  fs::remove_all(staging, ignored);
  return {};
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

std::string last_line(std::string_view text) {
  const std::string all = trimmed(text);
  const auto cut = all.find_last_of('\n');
  return trimmed(cut == std::string::npos ? all : std::string_view(all).substr(cut + 1));
}

// The bytes held their signature, so what is wrong with them now is wrong
// for good: not downloaded again at every start.
std::string refuse_for_good(const fs::path& root, const std::string& version, std::string why) {
  ReleaseState state = state_to_change(root);
  state.refused = version;
  if (auto written = write_release_state(root, state); !written)
    spdlog::warn("[更新] 无法记录失败的版本 {}: {}", version, written.error());
  return why;
}

// Someone still tries the current release on trial (its installer waits for
// its first start, or that start has yet to confirm): it is theirs, and not
// yet a release to go back to.
std::optional<std::string> trial_under_way(const fs::path& root) {
  auto state = read_release_state(root);
  if (!state || !state->trial) return std::nullopt;
  if (linked_release(root, current_release_link) != state->trial->version) return std::nullopt;
  if (TrialLock::take_if_free(root)) return std::nullopt;
  return "release " + state->trial->version + " is on trial and not confirmed yet";
}

}  // namespace

InstallUnderWay::InstallUnderWay() { ++installs_under_way; }

InstallUnderWay::InstallUnderWay(InstallUnderWay&& other) noexcept : counts_(std::exchange(other.counts_, false)) {}

InstallUnderWay& InstallUnderWay::operator=(InstallUnderWay&& other) noexcept {
  if (this != &other) {
    if (counts_) --installs_under_way;
    counts_ = std::exchange(other.counts_, false);
  }
  return *this;
}

InstallUnderWay::~InstallUnderWay() {
  if (counts_) --installs_under_way;
}

std::expected<InstallLock, std::string> InstallLock::take(const fs::path& root) {
  platform::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected("cannot open " + root.string() + ": " + util::errno_text(errno));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(std::string("another install is under way"));
    return std::unexpected("cannot lock " + root.string() + ": " + util::errno_text(errno));
  }
  return InstallLock(std::move(fd));
}

bool release_install_under_way() { return installs_under_way.load() > 0 || release_launch_scheduled(); }

std::expected<void, std::string> prove_release(const fs::path& program, std::string_view version,
                                               std::chrono::milliseconds limit) {
  const std::string failed = "the new version does not start: ";
  auto run = platform::run_and_capture({program.string(), "--version"},
                                       {.cwd = program.parent_path(),
                                        .detach = platform::Detach::process_group,
                                        .limit = limit,
                                        .keep = check_output_limit});
  if (!run) return std::unexpected(failed + run.error());
  if (run->timed_out)
    return std::unexpected(failed + "its check run did not end within " + std::to_string(limit.count()) + " ms");
  const platform::ExitStatus& s = run->status;
  const std::string said = last_line(run->err);
  if (!s.success()) {
    std::string why = s.code ? "exit code " + std::to_string(*s.code) : "signal " + std::to_string(s.signal);
    return std::unexpected(failed + why + (said.empty() ? "" : ": " + said));
  }
  const std::string answered = trimmed(run->out);
  if (answered != version)
    return std::unexpected(failed + "it is version \"" + answered.substr(0, 64) + "\", not " + std::string(version));
  return {};
}

std::expected<PlacedRelease, std::string> place_release(const fs::path& root, std::string_view version,
                                                        std::string_view zip_bytes, std::string_view executable,
                                                        std::chrono::milliseconds check_limit) {
  const std::string folder_name(version);
  if (!usable_folder_name(folder_name)) return std::unexpected("unusable release version \"" + folder_name + "\"");
  std::error_code ec;
  util::make_private_folders(root, ec);
  if (ec) return std::unexpected("cannot create " + root.string() + ": " + ec.message());
  auto install_lock = InstallLock::take(root);
  if (!install_lock) return std::unexpected(install_lock.error());
  if (auto settled = already_settled(root, folder_name)) return std::unexpected(*settled);
  if (auto tried = trial_under_way(root)) return std::unexpected(*tried);
  remove_leftovers(root);

  const std::string suffix = unique_suffix();
  const fs::path incoming = root / (std::string(incoming_prefix) + suffix + ".zip");
  const fs::path staging = root / (std::string(staging_prefix) + suffix);
  auto cleanup = [&] {
    std::error_code ignored;
    fs::remove(incoming, ignored);
    fs::remove_all(staging, ignored);
  };

  if (auto written = util::write_file_atomic(incoming, zip_bytes, util::FileSecrecy::secret); !written) {
    cleanup();
    return std::unexpected("cannot store the release file: " + written.error());
  }
  auto archive = util::ZipArchive::open(incoming);
  if (!archive) {
    cleanup();
    return std::unexpected(
        refuse_for_good(root, folder_name, "the release is no readable ZIP archive: " + zip_failure(archive.error())));
  }
  // The application's programs keep their execute bits, nothing else of the
  // recorded modes; its libraries keep their links.
  if (auto unpacked = archive->extract_all(staging, {.execute_bits = true, .enclosed_links = true}); !unpacked) {
    cleanup();
    return std::unexpected("cannot unpack the release: " + zip_failure(unpacked.error()));
  }
  fs::remove(incoming, ec);
  if (!is_executable_file(staging / executable)) {
    cleanup();
    return std::unexpected(refuse_for_good(root, folder_name, "the release holds no executable " + std::string(executable)));
  }
  if (auto proven = prove_release(staging / executable, folder_name, check_limit); !proven) {
    cleanup();
    return std::unexpected(refuse_for_good(root, folder_name, proven.error()));
  }
  if (auto moved = move_into_place(staging, root / folder_name); !moved) {
    cleanup();
    return std::unexpected(moved.error());
  }
  // Held from before the trial is written down until the wait for its first
  // start has ended: no other start takes the trial for an abandoned one.
  auto lock = TrialLock::share(root);
  if (!lock) return std::unexpected("cannot hold the new release on trial: " + lock.error());
  // The trial is written down before the switch: a kill in between leaves a
  // trial that names no current release, which the next start drops.
  const auto before = linked_release(root, current_release_link);
  ReleaseState state = state_to_change(root);
  state.trial = ReleaseTrial{folder_name, before, unique_suffix() + unique_suffix()};
  if (auto written = write_release_state(root, state); !written)
    return std::unexpected("cannot record the new release: " + written.error());
  if (before) {
    if (auto named = point_link(root, previous_release_link, before); !named) return std::unexpected(named.error());
  }
  if (auto switched = point_link(root, current_release_link, folder_name); !switched)
    return std::unexpected(switched.error());
  return PlacedRelease{root / current_release_link / executable, *state.trial, std::move(*lock), {}};
}

void start_after_exit(shell::App& app, const fs::path& root, PlacedRelease placed) {
  schedule_release_launch(
      ReleaseLaunch{root, std::move(placed.executable), std::move(placed.trial), std::move(placed.lock)});
  app.exit(0);
}

}  // namespace kestro::releases
