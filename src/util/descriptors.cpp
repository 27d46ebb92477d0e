#include "util/descriptors.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <filesystem>
#include <optional>
#include <string_view>

#include "util/file_io.hpp"

namespace kestro::util {
namespace {

namespace fs = std::filesystem;

// The "flags:" line of an fdinfo file: the open flags in octal.
std::optional<unsigned long> open_flags(std::string_view fdinfo) {
  for (std::size_t at = 0; at < fdinfo.size();) {
    auto end = fdinfo.find('\n', at);
    if (end == std::string_view::npos) end = fdinfo.size();
    std::string_view line = fdinfo.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("flags:")) continue;
    line.remove_prefix(6);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    unsigned long flags = 0;
    auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), flags, 8);
    if (ec != std::errc()) return std::nullopt;
    return flags;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<OpenDescriptor>, std::string> inheritable_descriptors(pid_t pid, int first) {
  const fs::path proc = pid == 0 ? fs::path("/proc/self") : fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  std::vector<int> numbers;
  for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    int fd = -1;
    auto [ptr, parse] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (parse == std::errc() && ptr == name.data() + name.size() && fd >= first) numbers.push_back(fd);
  }
  if (ec) return std::unexpected(ec.message());
  std::sort(numbers.begin(), numbers.end());

  std::vector<OpenDescriptor> out;
  for (int fd : numbers) {
    // For ourselves the descriptor's own flag; for another process what /proc
    // reports, which carries close-on-exec as O_CLOEXEC among the open flags.
    int flags = 0;
    if (pid == 0) {
      const int descriptor_flags = ::fcntl(fd, F_GETFD);
      if (descriptor_flags < 0) continue;  // the directory's own descriptor, or one closed meanwhile
      if (descriptor_flags & FD_CLOEXEC) continue;
      flags = ::fcntl(fd, F_GETFL);
    } else {
      auto info = util::read_file(proc / "fdinfo" / std::to_string(fd));
      if (!info) continue;  // closed meanwhile
      auto open = open_flags(*info);
      if (!open || (*open & O_CLOEXEC)) continue;
      flags = static_cast<int>(*open);
    }
    std::error_code link_ec;
    auto target = fs::read_symlink(proc / "fd" / std::to_string(fd), link_ec);
    out.push_back({fd, flags, link_ec ? std::string("?") : target.string()});
  }
  return out;
}

void close_on_exec_from(int first) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // A kernel without close_range's flag: one descriptor at a time.
  auto open = inheritable_descriptors(0, first);
  if (!open) return;
  for (const auto& d : *open) ::fcntl(d.fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace kestro::util
