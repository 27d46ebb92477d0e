#include "platform/proc_processes.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <string_view>

#include "platform/dir_handle.hpp"
#include "util/file_io.hpp"

namespace kestro::platform {
namespace {

std::string file_name_of(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

// Field `index` after "pid (comm)" (0: the state, 1: the parent, 3: the
// session). comm may hold blanks and ')'.
std::optional<std::string> stat_field(const std::string& stat, int index) {
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(stat).substr(close + 1);
  for (int field = 0; field <= index; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    auto blank = rest.find(' ');
    if (field == index) return std::string(rest.substr(0, blank));
    rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank);
  }
  return std::nullopt;
}

std::string session_of(const std::string& stat) { return stat_field(stat, 3).value_or("0"); }

std::uint64_t rss_of(const std::string& status) {
  auto at = status.find("\nVmRSS:");
  if (at == std::string::npos) return 0;
  std::string_view rest = std::string_view(status).substr(at + 7);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  std::uint64_t kib = 0;
  std::from_chars(rest.data(), rest.data() + rest.size(), kib);
  return kib;
}

std::optional<ProcessEntry> entry_of(std::uint32_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  ProcessEntry entry;
  entry.pid = pid;
  char link[4096];
  ssize_t n = ::readlink((dir + "/exe").c_str(), link, sizeof link - 1);
  if (n > 0) {
    std::string_view target(link, static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (target.ends_with(deleted)) target.remove_suffix(deleted.size());
    entry.executable = std::string(target);
    entry.image = file_name_of(target);
  } else {
    // Kernel threads have no executable, other users' processes hide it.
    auto comm = util::read_file(dir + "/comm");
    if (!comm) return std::nullopt;  // gone meanwhile
    entry.image = trimmed(*comm);
  }
  if (auto cmdline = util::read_file(dir + "/cmdline"); cmdline && !cmdline->empty()) {
    std::string text = *cmdline;
    if (text.back() == '\0') text.pop_back();
    std::replace(text.begin(), text.end(), '\0', ' ');
    entry.command_line = std::move(text);
  }
  if (auto stat = util::read_file(dir + "/stat")) entry.session = session_of(*stat);
  if (auto status = util::read_file(dir + "/status")) entry.rss_kib = rss_of(*status);
  return entry;
}

}  // namespace

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  DirHandle proc(::opendir("/proc"));
  if (!proc) return out;
  while (dirent* entry = ::readdir(proc.get())) {
    std::string_view name = entry->d_name;
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    if (auto e = entry_of(pid)) out.push_back(std::move(*e));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return out;
}

std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
  auto stat = util::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  auto field = stat_field(*stat, 1);
  std::uint32_t parent = 0;
  if (!field || std::from_chars(field->data(), field->data() + field->size(), parent).ec != std::errc())
    return std::nullopt;
  return parent;
}

bool descends_from(std::uint32_t pid, std::uint32_t ancestor) {
  // The bound only guards against a loop that processes ending and their
  // ids being reused between two reads could make.
  for (int step = 0; step < 4096 && pid > 1; ++step) {
    auto parent = parent_of(pid);
    if (!parent) return false;
    if (*parent == ancestor) return true;
    pid = *parent;
  }
  return false;
}

}  // namespace kestro::platform
