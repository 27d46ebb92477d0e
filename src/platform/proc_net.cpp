/*
 * Reads the kernel's TCP tables and finds out which processes hold the sockets in them.
 * read_tcp_sockets loads the table of one address family and parse_proc_net_tcp turns its lines
 * into TcpSocket values. Their inode numbers are the link to socket_holders, which searches the
 * descriptor links under /proc for the same numbers. Table lines that do not parse and processes
 * that cannot be opened are skipped, so one of them does not spoil the rest.
 */
#include "platform/proc_net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "platform/dir_handle.hpp"
#include "util/file_io.hpp"

namespace kestro::platform {

std::string TcpEndpoint::address_text() const {
  // Zero-filled, so a failed conversion gives an empty text. The size is enough for either family.
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(ipv6 ? AF_INET6 : AF_INET, address.data(), text, sizeof text);
  return text;
}

namespace {

// Runs of blanks count as one separator, so no empty field is returned. The views point into
// `line` and live only as long as its text.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <class T>
bool parse_number(std::string_view text, T& value, int base) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be a number: "12x" fails, as does a value too large for T. `value` may
  // have been written even when the result is false.
  return ec == std::errc() && end == text.data() + text.size();
}

// The kernel prints an address as 32-bit words in hexadecimal, each word
// being the in-memory (network order) bytes read as a host-order integer:
// "0100007F" is 127.0.0.1 on a little-endian machine.
bool parse_endpoint(std::string_view text, bool ipv6, TcpEndpoint& endpoint) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = text.substr(0, colon);
  const std::size_t words = ipv6 ? 4 : 1;
  // Exactly 8 digits for IPv4 and 32 for IPv6; this also keeps the substr calls below in range.
  if (hex.size() != words * 8) return false;
  endpoint.ipv6 = ipv6;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint32_t word = 0;
    if (!parse_number(hex.substr(w * 8, 8), word, 16)) return false;
    // Copying the word in host order restores the original network-order bytes, so no swap is
    // needed.
    std::memcpy(endpoint.address.data() + w * 4, &word, 4);
  }
  // The port is printed as a plain number, unlike the address: "1F90" is 8080. On failure
  // `endpoint` is left partly filled, and the caller drops it.
  return parse_number(text.substr(colon + 1), endpoint.port, 16);
}

}  // namespace

std::vector<TcpSocket> parse_proc_net_tcp(std::string_view text, bool ipv6) {
  std::vector<TcpSocket> sockets;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
    auto f = fields_of(line);
    // The heading line falls out here, as its first word does not end in a colon. Pairs joined by
    // a colon, such as tx_queue:rx_queue, are one field, which puts the inode at index 9.
    if (f.size() < 10 || f[0].empty() || f[0].back() != ':') continue;
    TcpSocket s;
    if (!parse_endpoint(f[1], ipv6, s.local) || !parse_endpoint(f[2], ipv6, s.remote)) continue;
    if (!parse_number(f[3], s.state, 16) || !parse_number(f[9], s.inode, 10)) continue;
    sockets.push_back(s);
  }
  return sockets;
}

std::expected<std::vector<TcpSocket>, std::string> read_tcp_sockets(bool ipv6) {
  const char* path = ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp";
  // A kernel without IPv6 has no such file, which means no sockets rather than an error. A missing
  // IPv4 table is still an error.
  if (ipv6 && ::access(path, F_OK) != 0 && errno == ENOENT) return std::vector<TcpSocket>{};
  auto text = util::read_file(path);
  if (!text) return std::unexpected(text.error());
  return parse_proc_net_tcp(*text, ipv6);
}

namespace {

bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// The socket inode a descriptor link names ("socket:[12345]"), or 0.
std::uint64_t socket_inode(int dir_fd, const char* name) {
  char link[64];
  ssize_t n = ::readlinkat(dir_fd, name, link, sizeof link - 1);
  // readlinkat adds no terminating zero, so the view takes its length from n. The longest 64-bit
  // inode makes a link of 29 bytes, well within the buffer.
  if (n <= 0) return 0;
  std::string_view target(link, static_cast<std::size_t>(n));
  constexpr std::string_view prefix = "socket:[";
  if (!target.starts_with(prefix) || !target.ends_with(']')) return 0;
  std::uint64_t inode = 0;
  // "socket:[12345]" has 14 characters; less 8 for the prefix and 1 for the bracket leaves the 5
  // digits. Empty brackets fail in parse_number and give 0.
  if (!parse_number(target.substr(prefix.size(), target.size() - prefix.size() - 1), inode, 10)) return 0;
  return inode;
}

}  // namespace

// Maps each wanted inode to the ids of its holders. An inode without a visible holder has no
// entry, so callers must test the result of find.
std::map<std::uint64_t, std::vector<std::uint32_t>> socket_holders(const std::set<std::uint64_t>& inodes) {
  std::map<std::uint64_t, std::vector<std::uint32_t>> holders;
  if (inodes.empty()) return holders;
  DirHandle proc(::opendir("/proc"));
  if (!proc) return holders;
  // Processes only: threads share their process's descriptor table, and the
  // ids of /proc's top level are process ids.
  while (dirent* entry = ::readdir(proc.get())) {
    if (!all_digits(entry->d_name)) continue;
    std::uint32_t pid = 0;
    if (!parse_number(entry->d_name, pid, 10)) continue;
    std::string fd_path = std::string("/proc/") + entry->d_name + "/fd";
    DirHandle fds(::opendir(fd_path.c_str()));
    if (!fds) continue;  // gone meanwhile, or not ours to look at
    // Belongs to `fds` and is closed with it.
    int dir_fd = ::dirfd(fds.get());
    std::set<std::uint64_t> seen;  // one row per process, however many descriptors it has
    while (dirent* fd_entry = ::readdir(fds.get())) {
      if (!all_digits(fd_entry->d_name)) continue;
      std::uint64_t inode = socket_inode(dir_fd, fd_entry->d_name);
      // Several processes can hold one socket, for example after a fork, and each adds its own id.
      if (inode == 0 || !inodes.contains(inode) || !seen.insert(inode).second) continue;
      holders[inode].push_back(pid);
    }
  }
  // readdir promises no order, so sorting is what makes the result repeatable.
  for (auto& [inode, pids] : holders) std::sort(pids.begin(), pids.end());
  return holders;
}

}  // namespace kestro::platform
