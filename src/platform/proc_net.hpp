// The TCP sockets of this network namespace as the kernel lists them in
// /proc/net/tcp and /proc/net/tcp6, and the processes that hold each one.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::platform {

// Kernel TCP states, as numbered in include/net/tcp_states.h.
enum class TcpState : int {
  established = 1,
  syn_sent,
  syn_recv,
  fin_wait1,
  fin_wait2,
  time_wait,
  close,
  close_wait,
  last_ack,
  listen,
  closing,
  new_syn_recv,
};

struct TcpEndpoint {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> address{};  // network order; IPv4 uses the first 4 bytes
  std::uint16_t port = 0;

  // "127.0.0.1", "::1", "::ffff:10.0.0.1"
  std::string address_text() const;
  friend auto operator<=>(const TcpEndpoint&, const TcpEndpoint&) = default;
};

struct TcpSocket {
  TcpEndpoint local;
  TcpEndpoint remote;
  int state = 0;  // a TcpState value, or whatever the kernel printed
  std::uint64_t inode = 0;
};

// The rows of one /proc/net/tcp or /proc/net/tcp6 text. The header line and
// rows that do not parse are passed over.
std::vector<TcpSocket> parse_proc_net_tcp(std::string_view text, bool ipv6);

// Reads /proc/net/tcp (ipv6 false) or /proc/net/tcp6. A missing tcp6 (IPv6
// disabled) gives no rows.
std::expected<std::vector<TcpSocket>, std::string> read_tcp_sockets(bool ipv6);

// For each of `inodes`, the ids of the processes with a descriptor on that
// socket, ascending. Processes whose descriptors we may not read are missing.
std::map<std::uint64_t, std::vector<std::uint32_t>> socket_holders(const std::set<std::uint64_t>& inodes);

}  // namespace kestro::platform
