/*
 * Checks the way from /proc/net/tcp text to a Windows-style netstat listing, on fixed strings and
 * without looking at the live system. parse_proc_net_tcp turns rows into addresses, state and
 * inode and passes over what it cannot read; netstat_address and netstat_state_name turn these
 * into text. format_netstat then lays out rows that have been paired with a process id. The caller
 * says whether the text is the IPv4 or the IPv6 table.
 */
#include "platform/proc_net.hpp"

#include <gtest/gtest.h>

#include "platform/netstat_tool.hpp"

namespace kestro::platform {
namespace {

// Rows as a little-endian kernel prints them.
TEST(ProcNetTcp, RowsBecomeWindowsAddresses) {
  struct Case {
    const char* name;
    bool ipv6;
    std::string row;
    std::string local;
    std::string remote;
    std::string_view state;
    std::uint64_t inode;
  };
  const Case cases[] = {
      {"IPv4 loopback listener", false,
       "   0: 0100007F:49ED 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 123456 1 "
       "0000000000000000 100 0 0 10 0",
       "127.0.0.1:18925", "0.0.0.0:0", "LISTENING", 123456},
      {"IPv4 any", false,
       "   1: 00000000:4A38 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 99 1 "
       "0000000000000000 100 0 0 10 0",
       "0.0.0.0:19000", "0.0.0.0:0", "LISTENING", 99},
      {"IPv4 established", false,
       "   2: 0501A8C0:C350 0A000A0A:01BB 01 00000000:00000000 02:000A7B3E 00000000  1000        0 777 2 "
       "0000000000000000 20 4 30 10 -1",
       "192.168.1.5:50000", "10.10.0.10:443", "ESTABLISHED", 777},
      {"IPv4 time-wait without inode", false,
       "   3: 0100007F:C351 0100007F:49ED 06 00000000:00000000 03:00000F4F 00000000     0        0 0 3 "
       "0000000000000000",
       "127.0.0.1:50001", "127.0.0.1:18925", "TIME_WAIT", 0},
      {"IPv6 any", true,
       "   0: 00000000000000000000000000000000:49ED 00000000000000000000000000000000:0000 0A 00000000:00000000 "
       "00:00000000 00000000  1000        0 4242 1 0000000000000000 100 0 0 10 0",
       "[::]:18925", "[::]:0", "LISTENING", 4242},
      {"IPv6 loopback", true,
       "   1: 00000000000000000000000001000000:7865 00000000000000000000000000000000:0000 0A 00000000:00000000 "
       "00:00000000 00000000  1000        0 4243 1 0000000000000000 100 0 0 10 0",
       "[::1]:30821", "[::]:0", "LISTENING", 4243},
      {"IPv6 global and mapped", true,
       "   2: B80D0120000000000000000001000000:1F90 0000000000000000FFFF00000100007F:D431 01 00000000:00000000 "
       "00:00000000 00000000  1000        0 4244 1 0000000000000000 100 0 0 10 0",
       "[2001:db8::1]:8080", "[::ffff:127.0.0.1]:54321", "ESTABLISHED", 4244},
  };
  for (const auto& c : cases) {
    auto rows = parse_proc_net_tcp(c.row, c.ipv6);
    // Stops the test when nothing was parsed, since the checks below index the first row. The
    // sample rows have no closing line feed, so this also covers a last line without one.
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(netstat_address(rows[0].local), c.local) << c.name;
    EXPECT_EQ(netstat_address(rows[0].remote), c.remote) << c.name;
    EXPECT_EQ(netstat_state_name(rows[0].state), c.state) << c.name;
    EXPECT_EQ(rows[0].inode, c.inode) << c.name;
  }
}

TEST(ProcNetTcp, HeaderAndBrokenRowsArePassedOver) {
  // Only rows 0 and 6 are whole. Row 1 has no local port, row 2 ends before the inode, row 3 has a
  // G among the hex digits, row 4 has a letter as inode, and row 5 holds an address of 32 digits
  // where the IPv4 table has 8.
  const std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:49ED 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
      "   1: 0100007F 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 2 1\n"
      "   2: 0100007F:49ED 00000000:0000 0A 00000000:00000000\n"
      "   3: 0100007G:49ED 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 3 1\n"
      "   4: 0100007F:49ED 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 x 1\n"
      "   5: 00000000000000000000000000000000:49ED 00000000:0000 0A 0 0 0 0 0 4 1\n"
      "   6: 0100007F:49ED 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 5 1";
  auto rows = parse_proc_net_tcp(text, false);
  ASSERT_EQ(rows.size(), 2u);
  // The inode tells which rows survived: one bad row must not stop the parser from reaching the
  // last.
  EXPECT_EQ(rows[0].inode, 1u);
  EXPECT_EQ(rows[1].inode, 5u);
}

TEST(Netstat, OutputHasTheWindowsLayout) {
  // Short rows will do, because fields are told apart by blanks and not by column: the inode is
  // the tenth field, here 11 and 12.
  auto v4 = parse_proc_net_tcp(
      "0: 0100007F:49ED 00000000:0000 0A 0:0 0:0 0 0 0 11 1\n"
      "1: 0100007F:C351 0100007F:49ED 01 0:0 0:0 0 0 0 12 1\n",
      false);
  auto v6 = parse_proc_net_tcp(
      "0: 00000000000000000000000000000000:49ED 00000000000000000000000000000000:0000 0A 0:0 0:0 0 0 0 13 1\n"
      "1: B80D0120000000000000000001000000:C351 B80D0120000000000000000002000000:49ED 01 0:0 0:0 0 0 0 14 1\n",
      true);
  ASSERT_EQ(v4.size(), 2u);
  ASSERT_EQ(v6.size(), 2u);
  // The table names a socket's inode but no process, so the process ids are paired with the rows
  // by hand here.
  std::vector<NetstatRow> rows = {{v4[0], 4321}, {v4[1], 99}, {v6[0], 4321}, {v6[1], 7}};
  EXPECT_EQ(format_netstat(rows, true),
            "\r\n"
            "Active Connections\r\n"
            "\r\n"
            "  Proto  Local Address          Foreign Address        State           PID\r\n"
            "  TCP    127.0.0.1:18925        0.0.0.0:0              LISTENING       4321\r\n"
            "  TCP    127.0.0.1:50001        127.0.0.1:18925        ESTABLISHED     99\r\n"
            "  TCP    [::]:18925             [::]:0                 LISTENING       4321\r\n"
            "  TCP    [2001:db8::1]:50001    [2001:db8::2]:18925    ESTABLISHED     7\r\n");
}

}  // namespace
}  // namespace kestro::platform
