/*
 * Builds process entries from the text files and links under /proc/<pid>. A listing walks the
 * numeric names in /proc and hands each to entry_of, which the single lookup uses too, so both
 * follow the same rules. One AccountLookup lives as long as a listing and keeps our namespace link
 * and the uid names found so far. The walk up the parents stands apart: it reads stat anew at each
 * step and shares no state with the rest.
 */
#include "platform/proc_processes.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

#include "platform/accounts.hpp"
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
  // Searching from the back finds the end of comm even when comm holds a ')'. In "7 (a) b) S 1 7
  // 7" the last ')' follows b, so index 0 gives "S" and index 1 gives "1".
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(stat).substr(close + 1);
  for (int field = 0; field <= index; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    auto blank = rest.find(' ');
    if (field == index) return std::string(rest.substr(0, blank));
    // Without a further blank the rest becomes empty, so an index past the last field gives an
    // empty text, not nullopt. The number parse in parent_of turns that down.
    rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank);
  }
  return std::nullopt;
}

std::string session_of(const std::string& stat) { return stat_field(stat, 3).value_or("0"); }

// The numbers of the line "key:" of a /proc/<pid>/status text, in order
// ("Uid:" real, effective, saved, file system; "VmRSS:" the size in KiB).
std::vector<std::uint64_t> status_numbers(const std::string& status, std::string_view key) {
  std::vector<std::uint64_t> numbers;
  // The newline ties the key to the start of a line, so it cannot match in the middle of one. A
  // key on the very first line of the text is not found for the same reason.
  const std::string line_start = "\n" + std::string(key) + ":";
  auto at = status.find(line_start);
  if (at == std::string::npos) return numbers;
  std::string_view rest = std::string_view(status).substr(at + line_start.size());
  rest = rest.substr(0, rest.find('\n'));
  for (;;) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // The first thing that is no number ends the list, and so does the end of the line: "VmRSS:
    // 1234 kB" gives just 1234.
    if (ec != std::errc()) return numbers;
    numbers.push_back(value);
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  }
}

// "net:[4026531840]"; none when the link cannot be read (another user's
// process, unless we are privileged).
std::optional<std::string> network_namespace(const std::string& dir) {
  char link[64];
  ssize_t n = ::readlink((dir + "/ns/net").c_str(), link, sizeof link);
  // readlink neither terminates the text nor reports that it was cut, so a completely filled
  // buffer may hold a shortened link and is refused.
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof link) return std::nullopt;
  return std::string(link, static_cast<std::size_t>(n));
}

// What one listing looks up once: our namespace and the names of the uids.
struct AccountLookup {
  std::optional<std::string> own_namespace = network_namespace("/proc/self");
  std::map<std::uint32_t, std::string> names;

  std::string account_of(const std::string& dir, const std::string* status) {
    if (!own_namespace || !status) return std::string(unknown_account);
    auto uids = status_numbers(*status, "Uid");
    // Index 1 is the effective uid. own_namespace is set at this point, so a link of the other
    // process that cannot be read compares unequal and ends in the unknown account as well.
    if (uids.size() < 2 || uids[1] > UINT32_MAX || network_namespace(dir) != own_namespace)
      return std::string(unknown_account);
    const auto uid = static_cast<std::uint32_t>(uids[1]);
    // The empty name goes in first, and `added` tells whether this uid is new, so account_name
    // runs once per uid and lookup.
    auto [at, added] = names.try_emplace(uid);
    if (added) at->second = account_name(uid);
    return at->second;
  }
};

std::optional<ProcessEntry> entry_of(std::uint32_t pid, AccountLookup& accounts) {
  const std::string dir = "/proc/" + std::to_string(pid);
  ProcessEntry entry;
  entry.pid = pid;
  char link[4096];
  ssize_t n = ::readlink((dir + "/exe").c_str(), link, sizeof link - 1);
  if (n > 0) {
    std::string_view target(link, static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    // The kernel adds this suffix once the file of a running program is unlinked. "/opt/a
    // (deleted)" is stored as "/opt/a" with the image "a".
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
    // Each argument ends in a NUL. Dropping the last one first turns "ls\0-l\0" into "ls -l"
    // without a blank at the end.
    if (text.back() == '\0') text.pop_back();
    std::replace(text.begin(), text.end(), '\0', ' ');
    entry.command_line = std::move(text);
  }
  if (auto stat = util::read_file(dir + "/stat")) entry.session = session_of(*stat);
  auto status = util::read_file(dir + "/status");
  if (status) {
    // /proc answers a thread's id too, though it lists none.
    if (auto tgid = status_numbers(*status, "Tgid"); !tgid.empty() && tgid.front() != pid) return std::nullopt;
    if (auto rss = status_numbers(*status, "VmRSS"); !rss.empty()) entry.rss_kib = rss.front();
  }
  entry.account = accounts.account_of(dir, status ? &*status : nullptr);
  return entry;
}

}  // namespace

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  AccountLookup accounts;
  DirHandle proc(::opendir("/proc"));
  if (!proc) return out;
  while (dirent* entry = ::readdir(proc.get())) {
    std::string_view name = entry->d_name;
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a number: "self" fails to parse, and "12ab" parses as 12 but leaves
    // letters over.
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    if (auto e = entry_of(pid, accounts)) out.push_back(std::move(*e));
  }
  // readdir promises no order, so the ascending ids come from this sort.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return out;
}

std::optional<ProcessEntry> process_entry(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  AccountLookup accounts;
  return entry_of(pid, accounts);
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
    // The comparison comes before the step up, so ancestor 1 is still matched although the loop
    // stops at pid 1. A process is never compared with itself: for the chain 50, 20, 1,
    // descends_from(50, 20) is true at the first step.
    if (*parent == ancestor) return true;
    pid = *parent;
  }
  return false;
}

}  // namespace kestro::platform
