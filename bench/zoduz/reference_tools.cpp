/*
 * Starts outside programs for the benchmarks and does the file work before and after a timed run:
 * emptying folders, flushing written data, adding up sizes. Running a tool and syncing files hand
 * failures back as text, which a caller can store as a contender's failure.
 */
#include "reference_tools.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process.hpp"

namespace kestro::bench {

namespace fs = std::filesystem;

std::expected<void, std::string> run_tool(const std::vector<std::string>& argv, std::optional<std::string> input) {
  platform::CaptureOptions options;
  options.input = std::move(input);
  auto ran = platform::run_and_capture(argv, std::move(options));
  if (!ran) return std::unexpected(argv.front() + ": " + ran.error());
  if (!ran->status.success()) {
    std::string why = argv.front() + " failed";
    if (ran->status.code) why += " with exit code " + std::to_string(*ran->status.code);
    // Only the first line of the error output is kept, so that the text fits one table row;
    // without a newline, find gives npos and substr takes it all.
    if (!ran->err.empty()) why += ": " + ran->err.substr(0, ran->err.find('\n'));
    return std::unexpected(why);
  }
  return {};
}

bool tool_available(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "";
  while (!folders.empty()) {
    const auto colon = folders.find(':');
    // For "/usr/bin:/bin" the first pass tries /usr/bin; in the second no colon is left, so substr
    // takes the whole rest and the loop ends after it.
    const fs::path candidate = fs::path(std::string(folders.substr(0, colon))) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return false;
}

namespace {

std::expected<void, std::string> sync_one(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(file.string() + ": " + std::strerror(errno));
  const int synced = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  const int saved = errno;
  ::close(fd);
  if (synced != 0) return std::unexpected(file.string() + ": " + std::strerror(saved));
  return {};
}

}  // namespace

std::expected<void, std::string> sync_files(const fs::path& path) {
  // A single file is synced directly, since the directory iterator below needs a folder. The walk
  // stops at the first file that fails.
  if (fs::is_regular_file(path)) return sync_one(path);
  for (const auto& entry : fs::recursive_directory_iterator(path))
    if (entry.is_regular_file())
      if (auto synced = sync_one(entry.path()); !synced) return synced;
  return {};
}

std::uint64_t bytes_below(const fs::path& path) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return fs::file_size(path, ec);
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(path, ec))
    if (entry.is_regular_file()) total += entry.file_size();
  return total;
}

void settle_disk() { ::sync(); }

void fresh_folder(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
  fs::create_directories(path);
}

}  // namespace kestro::bench
