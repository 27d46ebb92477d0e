/*
 * Answers a netstat command line from the kernel's TCP tables. run_netstat reads the options and
 * asks current_netstat_rows for the sockets; that function reads each wanted address family, drops
 * unnamed states, sorts, removes duplicates and joins the sockets with the processes holding them.
 * format_netstat then lays the rows out as text. A bad option comes back as ordinary output with
 * exit code 1, while the error side of std::expected is kept for a table that could not be read.
 */
#include "platform/netstat_tool.hpp"

#include <algorithm>
#include <cctype>
#include <tuple>

#include "util/ascii_text.hpp"

namespace kestro::platform {

std::string_view netstat_state_name(int state) {
  switch (static_cast<TcpState>(state)) {
    case TcpState::established:
      return "ESTABLISHED";
    case TcpState::syn_sent:
      return "SYN_SENT";
    case TcpState::syn_recv:
    case TcpState::new_syn_recv:
      return "SYN_RECEIVED";
    case TcpState::fin_wait1:
      return "FIN_WAIT_1";
    case TcpState::fin_wait2:
      return "FIN_WAIT_2";
    case TcpState::time_wait:
      return "TIME_WAIT";
    case TcpState::close:
      return "CLOSED";
    case TcpState::close_wait:
      return "CLOSE_WAIT";
    case TcpState::last_ack:
      return "LAST_ACK";
    case TcpState::listen:
      return "LISTENING";
    case TcpState::closing:
      return "CLOSING";
  }
  // Reached for a number that matches no case. current_netstat_rows drops sockets with an empty
  // name, so a new state stays invisible until it has a case above.
  return {};
}

std::string netstat_address(const TcpEndpoint& endpoint) {
  std::string text = endpoint.address_text();
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  if (endpoint.ipv6) text = "[" + text + "]";
  return text + ":" + std::to_string(endpoint.port);
}

namespace {

constexpr std::string_view crlf = "\r\n";

// Columns as the Windows tool lays them out; a text longer than its column
// still gets one blank after it.
void column(std::string& line, std::string_view text, std::size_t width) {
  line += text;
  // "TCP" in a column of 7 gets 4 blanks; a text of exactly 23 in a column of 23 still gets one.
  line.append(text.size() < width ? width - text.size() : 1, ' ');
}

}  // namespace

std::string format_netstat(const std::vector<NetstatRow>& rows, bool with_pid) {
  std::string out;
  out += crlf;
  out += "Active Connections";
  out += crlf;
  out += crlf;
  // These widths must stay equal to those used for the rows below, or the headings no longer stand
  // above their values. The last column is appended without padding.
  std::string header = "  ";
  column(header, "Proto", 7);
  column(header, "Local Address", 23);
  column(header, "Foreign Address", 23);
  if (with_pid) {
    column(header, "State", 16);
    header += "PID";
  } else {
    header += "State";
  }
  out += header;
  out += crlf;
  for (const auto& row : rows) {
    std::string line = "  ";
    column(line, "TCP", 7);
    column(line, netstat_address(row.socket.local), 23);
    column(line, netstat_address(row.socket.remote), 23);
    std::string_view state = netstat_state_name(row.socket.state);
    if (with_pid) {
      column(line, state, 16);
      line += std::to_string(row.pid);
    } else {
      line += state;
    }
    out += line;
    out += crlf;
  }
  return out;
}

std::expected<std::vector<NetstatRow>, std::string> current_netstat_rows(bool ipv4, bool ipv6) {
  std::vector<TcpSocket> sockets;
  for (bool v6 : {false, true}) {
    if (v6 ? !ipv6 : !ipv4) continue;
    auto part = read_tcp_sockets(v6);
    // One unreadable table fails the whole call; the other family is not returned alone.
    if (!part) return std::unexpected(part.error());
    std::erase_if(*part, [](const TcpSocket& s) { return netstat_state_name(s.state).empty(); });
    // The state is left out of the key, so a socket read once as ESTABLISHED and again as
    // CLOSE_WAIT counts as a duplicate. The inode is part of it, so two listeners sharing one port
    // stay two sockets. Sorting by this same key is what puts duplicates side by side for
    // std::unique.
    auto key = [](const TcpSocket& s) { return std::tie(s.local, s.remote, s.inode); };
    std::sort(part->begin(), part->end(), [&](const TcpSocket& a, const TcpSocket& b) { return key(a) < key(b); });
    // The kernel hands the table out in pieces; a socket that moves while
    // we read can come twice.
    part->erase(std::unique(part->begin(), part->end(),
                            [&](const TcpSocket& a, const TcpSocket& b) { return key(a) == key(b); }),
                part->end());
    sockets.insert(sockets.end(), part->begin(), part->end());
  }

  std::set<std::uint64_t> inodes;
  for (const auto& s : sockets)
    if (s.inode != 0) inodes.insert(s.inode);
  // Both families are looked up together, so /proc is walked once.
  auto holders = socket_holders(inodes);

  std::vector<NetstatRow> rows;
  for (const auto& s : sockets) {
    auto found = s.inode == 0 ? holders.end() : holders.find(s.inode);
    if (found == holders.end()) {
      rows.push_back({s, 0});
      continue;
    }
    // A listener shared by processes 40 and 52 gives two rows in that order, since socket_holders
    // sorts the ids.
    for (std::uint32_t pid : found->second) rows.push_back({s, pid});
  }
  return rows;
}

namespace {

ToolOutput usage_error(std::string_view option) {
  ToolOutput output;
  output.exit_code = 1;
  output.err = "Invalid option: " + std::string(option) + std::string(crlf);
  return output;
}

}  // namespace

std::expected<ToolOutput, std::string> run_netstat(const std::vector<std::string>& args) {
  bool all = false, with_pid = false, ipv4 = true, ipv6 = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) return usage_error(arg);
    std::string flags = util::ascii_lower(std::string_view(arg).substr(1));
    // This option must stand alone: in "-ap" the p reaches the letter loop below and is refused.
    if (flags == "p") {
      if (i + 1 == args.size()) return usage_error(arg);
      std::string proto = util::ascii_lower(args[++i]);
      // Listeners bound to "::" take IPv4 connections as well and show only
      // in the IPv6 table here, so "TCP" covers both families.
      if (proto == "tcp") {
        ipv4 = ipv6 = true;
      } else if (proto == "tcpv6") {
        ipv4 = false;
        ipv6 = true;
      } else {
        return usage_error(args[i]);
      }
      continue;
    }
    // Letters combine: "-ano" sets both all and with_pid. The n is accepted without effect, as
    // addresses are printed as numbers anyway.
    for (char flag : flags) {
      if (flag == 'a')
        all = true;
      else if (flag == 'o')
        with_pid = true;
      else if (flag != 'n')
        return usage_error(arg);
    }
  }

  auto rows = current_netstat_rows(ipv4, ipv6);
  if (!rows) return std::unexpected(rows.error());
  if (!all)
    std::erase_if(*rows, [](const NetstatRow& r) { return r.socket.state == static_cast<int>(TcpState::listen); });
  ToolOutput output;
  output.out = format_netstat(*rows, with_pid);
  return output;
}

}  // namespace kestro::platform
