/*
 * Reads one file, or lists one folder, through descriptors that close themselves on every way out.
 * A file is checked on the opened descriptor, then read in pieces and tested as UTF-8 only when
 * whole. A folder is listed by describing each entry relative to the open folder, and
 * read_directory turns that listing into JSON. Failures return as text naming the path and the
 * cause.
 */
#include "bridge/file_reading.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/file_io.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace kestro::bridge {
namespace {

// Closes its descriptor on scope exit, with -1 meaning none. A copy would close the same number
// twice, so it stays where it was made.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct Dir {
  DIR* dir = nullptr;
  ~Dir() {
    if (dir) ::closedir(dir);
  }
};

std::string file_failure(const std::string& path, std::string_view cause) {
  return fmt::format("读取文件失败: {} - {}", path, cause);
}

// Whole seconds since the epoch as decimal text; "0" before it.
std::string epoch_seconds_text(std::int64_t seconds) { return std::to_string(seconds < 0 ? 0 : seconds); }

std::optional<core::DirectoryEntry> describe_entry(int dir_fd, const char* name) {
  struct statx sx {};
  if (::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME,
              &sx) != 0)
    return std::nullopt;  // gone since it was listed
  core::DirectoryEntry entry;
  const std::string_view raw(name);
  // JSON text must be UTF-8, so a name in other bytes gets a fixed label; several such entries
  // share it.
  entry.name = util::is_valid_utf8(raw) ? std::string(raw) : std::string("未知文件");
  const bool is_dir = S_ISDIR(sx.stx_mode);
  // Whatever is neither folder nor link counts as a file, devices and FIFOs included; folders and
  // links report size 0.
  entry.is_file = !is_dir && !S_ISLNK(sx.stx_mode);
  entry.size = entry.is_file ? sx.stx_size : 0;
  entry.modified = epoch_seconds_text(sx.stx_mtime.tv_sec);
  // A file system that keeps no birth time gives the last-write time instead.
  entry.created = epoch_seconds_text((sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec);
  return entry;
}

}  // namespace

std::expected<std::string, std::string> read_file(const std::string& path, std::uint64_t size_limit) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (f.fd < 0) return std::unexpected(file_failure(path, util::errno_text(errno)));
  // fstat looks at the opened file itself, so a path replaced after the open cannot change what is
  // checked here.
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(file_failure(path, util::errno_text(errno)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(file_failure(path, util::errno_text(EISDIR)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(file_failure(path, "not a regular file"));
  const auto too_large = [&] { return file_failure(path, fmt::format("file is larger than {} bytes", size_limit)); };
  if (static_cast<std::uint64_t>(st.st_size) > size_limit) return std::unexpected(too_large());

  std::string content;
  // st_size only sizes the buffer; the loop reads to the end, as some files, such as those under
  // /proc, report 0.
  content.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_failure(path, util::errno_text(errno)));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    // The file may grow while it is read.
    if (content.size() > size_limit) return std::unexpected(too_large());
  }
  // Tested after the last piece, since a character may straddle two reads.
  if (!util::is_valid_utf8(content)) return std::unexpected(file_failure(path, "stream did not contain valid UTF-8"));
  return content;
}

std::expected<std::vector<core::DirectoryEntry>, std::string> list_directory(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NONBLOCK)};
  if (f.fd < 0) return std::unexpected(fmt::format("读取目录失败: {} - {}", path, util::errno_text(errno)));
  // On failure the descriptor still belongs to f, which closes it.
  Dir d{::fdopendir(f.fd)};
  if (!d.dir) return std::unexpected(fmt::format("读取目录失败: {} - {}", path, util::errno_text(errno)));
  const int dir_fd = std::exchange(f.fd, -1);  // closedir closes it now

  std::vector<core::DirectoryEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end, so
    // clearing it first tells the two apart. After an error the entries read so far are still
    // returned.
    errno = 0;
    const dirent* item = ::readdir(d.dir);
    if (!item) {
      if (errno != 0) {
        const std::string line = "读取目录条目失败: " + util::errno_text(errno) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
      }
      break;
    }
    const std::string_view name(item->d_name);
    if (name == "." || name == "..") continue;
    if (auto entry = describe_entry(dir_fd, item->d_name)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::string directory_entries_json(const std::vector<core::DirectoryEntry>& entries) {
  util::OrderedJson list = util::OrderedJson::array();
  for (const auto& e : entries) {
    util::OrderedJson item = util::OrderedJson::object();
    item["name"] = e.name;
    item["is_file"] = e.is_file;
    item["size"] = e.size;
    item["modified"] = e.modified;
    item["created"] = e.created;
    list.push_back(std::move(item));
  }
  return util::to_json_text(list);
}

std::expected<std::string, std::string> read_directory(const std::string& path) {
  auto entries = list_directory(path);
  if (!entries) return std::unexpected(entries.error());
  return directory_entries_json(*entries);
}

}  // namespace kestro::bridge
