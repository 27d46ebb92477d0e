/*
 * Unpacks an archive into a folder and turns a failure of the ZIP reader into one line of text for
 * the user. The unpack task opens the archive, then extracts all of it, and sends the error of
 * either step through the same text function, so its caller handles only a string. Setting execute
 * bits on a single file is independent of that and works from the file's current mode.
 */
#include "zoduz/archive_unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/crypto.hpp"
#include "util/file_io.hpp"
#include "zoduz/debug_quote.hpp"

namespace kestro::zoduz {
namespace {

std::string quoted(const std::string& name) { return debug_quoted(name, {.escape_single_quote = true}); }

}  // namespace

std::string unzip_error_text(const util::ZipError& error) {
  switch (error.step) {
    case util::ZipStep::open_file: return "打开压缩包失败: " + error.cause;
    case util::ZipStep::read_directory: return "解析 zip 文件失败: " + error.cause;
    case util::ZipStep::open_entry: return "读取 zip 条目失败: " + error.cause;
    case util::ZipStep::create_folder: return "创建目录失败 " + quoted(error.entry_name) + ": " + error.cause;
    case util::ZipStep::create_parent: return "创建父目录失败: " + error.cause;
    case util::ZipStep::create_file: return "创建文件失败 " + quoted(error.entry_name) + ": " + error.cause;
    case util::ZipStep::write_file: return "写入文件失败 " + quoted(error.entry_name) + ": " + error.cause;
    // Shares its wording with read_directory, so only the cause tells a passed limit from an
    // unreadable archive.
    case util::ZipStep::too_large: return "解析 zip 文件失败: " + error.cause;
  }
  return error.cause;
}

std::expected<void, std::string> unzip_archive_task(std::filesystem::path archive, std::filesystem::path target_folder) {
  auto opened = util::ZipArchive::open(archive);
  if (!opened) return std::unexpected(unzip_error_text(opened.error()));
  // The service ships its executable and helper programs: they keep their
  // execute bits, and nothing else of the recorded modes.
  if (auto unpacked = opened->extract_all(target_folder, {.execute_bits = true}); !unpacked)
    return std::unexpected(unzip_error_text(unpacked.error()));
  return {};
}

std::expected<void, std::string> make_executable(const std::filesystem::path& file) {
  struct stat info{};
  if (::stat(file.c_str(), &info) != 0) return std::unexpected(util::errno_text(errno));
  // The mask drops the file type bits and keeps set-id and sticky, so chmod does not clear them.
  // Each class that can read gains execute: 0640 becomes 0750.
  mode_t mode = info.st_mode & 07777;
  if (mode & S_IRUSR) mode |= S_IXUSR;
  if (mode & S_IRGRP) mode |= S_IXGRP;
  if (mode & S_IROTH) mode |= S_IXOTH;
  // The owner gets execute even without read permission.
  mode |= S_IXUSR;
  if (::chmod(file.c_str(), mode) != 0) return std::unexpected(util::errno_text(errno));
  return {};
}

}  // namespace kestro::zoduz
