/*
 * Runs the Linux counterparts of netstat, taskkill and tasklist against real sockets and processes
 * and compares their answers with the text and columns of the Windows tools. A test opens a socket
 * or starts a helper process, lets a tool look, and searches the answer for the port or id it
 * knows. An answer has two layers: a tool that ran reports through exit code, out and err, while
 * one that could not be started is the error side of std::expected. Helpers must still exist, or
 * at least be unreaped, when a tool looks for them.
 */
#include "platform/windows_tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <optional>
#include <filesystem>
#include <sstream>
#include <utility>

#include "platform/accounts.hpp"
#include "platform/forked_listener.hpp"
#include "platform/other_accounts.hpp"
#include "platform/process.hpp"
#include "util/util_test_support.hpp"

namespace kestro::platform {
namespace {

using test::ForkedListener;
using test::ListenAddress;

struct Row {
  std::string proto, local, foreign, state, pid;
  // The whole line without its CRLF, kept because the column checks need the spacing that
  // splitting loses.
  std::string text;
};

// The connection rows of a netstat output, checking the line ends on the way.
std::vector<Row> netstat_rows(const std::string& out) {
  std::vector<Row> rows;
  std::size_t at = 0;
  while (at < out.size()) {
    auto end = out.find("\r\n", at);
    EXPECT_NE(end, std::string::npos) << "line without CRLF at " << at;
    // EXPECT_NE records the failure and goes on, so the loop has to be left here: npos + 2 wraps
    // round to 1, and the scan would start again near the front without end.
    if (end == std::string::npos) break;
    std::string line = out.substr(at, end - at);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    at = end + 2;
    std::istringstream in(line);
    Row r;
    in >> r.proto >> r.local >> r.foreign >> r.state >> r.pid;
    r.text = line;
    // The title, the column heads and the blank lines go through the same split, but their first
    // word is not TCP, so they drop out. A blank line leaves the fields empty.
    if (r.proto == "TCP") rows.push_back(r);
  }
  return rows;
}

// The default arguments are those of the port clean-up. The error side means that the tool could
// not be run; a refusal by the tool itself is an exit code in ToolOutput.
std::expected<ToolOutput, std::string> netstat(std::vector<std::string> args = {"-ano", "-p", "TCP"}) {
  LinuxToolRunner tools;
  return tools.run("netstat", args);
}

// Gives one id for each matching row, in the order of the output. A socket held by two processes
// therefore yields two ids, and an address without a listener an empty vector.
std::vector<std::string> pids_listening_at(const std::vector<Row>& rows, const std::string& local) {
  std::vector<std::string> pids;
  for (const auto& r : rows)
    if (r.local == local && r.state == "LISTENING") pids.push_back(r.pid);
  return pids;
}

TEST(LinuxNetstat, ListsListenersOfForkedChildren) {
  const bool have_v6 = test::ipv6_loopback_available();
  struct Case {
    const char* name;
    ListenAddress where;
    bool grandchild;
    const char* local;  // printf pattern for the port
    const char* foreign;
  };
  const Case cases[] = {
      {"IPv4 loopback", {AF_INET, "127.0.0.1"}, false, "127.0.0.1:%u", "0.0.0.0:0"},
      {"IPv4 any", {AF_INET, "0.0.0.0"}, false, "0.0.0.0:%u", "0.0.0.0:0"},
      {"IPv6 loopback", {AF_INET6, "::1"}, false, "[::1]:%u", "[::]:0"},
      {"IPv6 any (takes IPv4 too)", {AF_INET6, "::"}, false, "[::]:%u", "[::]:0"},
      {"inherited by a grandchild", {AF_INET, "127.0.0.1"}, true, "127.0.0.1:%u", "0.0.0.0:0"},
  };
  for (const auto& c : cases) {
    // A machine without an IPv6 loopback leaves out the two AF_INET6 cases and still checks the
    // others.
    if (c.where.family == AF_INET6 && !have_v6) continue;
    ForkedListener listener({.addresses = {c.where}, .grandchild = c.grandchild});
    ASSERT_TRUE(listener.ok()) << c.name;
    char local[64];
    std::snprintf(local, sizeof local, c.local, unsigned(listener.port()));

    // The port clean-up asks for TCP; the agent-service replacement for everything.
    for (const auto& args : {std::vector<std::string>{"-ano", "-p", "TCP"}, std::vector<std::string>{"-ano"}}) {
      auto out = netstat(args);
      ASSERT_TRUE(out) << c.name << ": " << out.error();
      EXPECT_EQ(out->exit_code, 0) << c.name;
      ASSERT_TRUE(
          out->out.starts_with("\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        "
                               "State           PID\r\n"))
          << c.name;
      auto rows = netstat_rows(out->out);
      std::vector<std::string> expected = {std::to_string(listener.pid())};
      // The grandchild inherits the listening socket, so one port has two holders and netstat must
      // print a row for each.
      if (c.grandchild) expected.push_back(std::to_string(listener.grandchild()));
      // Ids are ordered as numbers, which is the order netstat must print them in. As strings
      // "1000" would come before "999".
      std::sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return std::stoul(a) < std::stoul(b); });
      EXPECT_EQ(pids_listening_at(rows, local), expected) << c.name << "\n" << out->out;
      for (const auto& r : rows)
        if (r.local == local) {
          EXPECT_EQ(r.foreign, c.foreign) << c.name;
          // Columns start where the Windows tool puts them.
          EXPECT_EQ(r.text.find(r.local), 9u) << r.text;
          // Each column follows from the widths before it: two spaces, TCP and four spaces put the
          // local address at 9, 23 more give 32, another 23 give 55 for the state, and 16 more
          // give 71 for the id. The search for the foreign address starts behind the local one, so
          // that a match inside the local address does not count.
          EXPECT_EQ(r.text.find(r.foreign, 9 + r.local.size()), 32u) << r.text;
          EXPECT_EQ(r.text.find("LISTENING"), 55u) << r.text;
          // rfind takes the last match, because the digits of the id may also occur in the port.
          EXPECT_EQ(r.text.rfind(r.pid), 71u) << r.text;
        }
    }
  }
}

// Connects a client to `listener` and accepts it; the two descriptors.
std::pair<int, int> connection_to(int listener) {
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(test::local_port(listener));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // connect on loopback returns once the kernel has queued the connection, before accept4 is
  // called, so one thread can do both ends. A failed client gives {-1, -1}; a failed accept shows
  // as -1 in the second place alone.
  if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return {-1, -1};
  return {client, ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)};
}

// A row belongs to our sockets by its two addresses, not by the port alone:
// a connection to the port that ended, its client first (as every other
// program on the machine may leave one), lingers in TIME_WAIT and is
// nobody's.
TEST(LinuxNetstat, ConnectionsShowTheirStateAndOurOwnSocketsOurId) {
  int own = test::listen_socket({AF_INET, "127.0.0.1"}, 0, false);
  ASSERT_GE(own, 0);
  const std::string ours = "127.0.0.1:" + std::to_string(test::local_port(own));
  auto [ended_client, ended_served] = connection_to(own);
  ASSERT_GE(ended_client, 0);
  ASSERT_GE(ended_served, 0);
  // The client's port must be read before its descriptor is closed. The side that closes first is
  // the one left in TIME_WAIT, so the lingering row has this address as its local one.
  const std::string ended = "127.0.0.1:" + std::to_string(test::local_port(ended_client));
  ::close(ended_client);
  ::close(ended_served);
  auto [client, accepted] = connection_to(own);
  ASSERT_GE(client, 0);
  ASSERT_GE(accepted, 0);
  const std::string theirs = "127.0.0.1:" + std::to_string(test::local_port(client));

  auto out = netstat();
  ASSERT_TRUE(out) << out.error();
  auto rows = netstat_rows(out->out);
  const std::string me = std::to_string(::getpid());
  int listening = 0, established_from = 0, established_to = 0, lingering = 0;
  for (const auto& r : rows) {
    // One connection within one process gives two ESTABLISHED rows with the addresses swapped.
    // With the listener that makes three rows that must carry our own id.
    const bool listener = r.local == ours && r.state == "LISTENING";
    const bool served = r.local == ours && r.foreign == theirs && r.state == "ESTABLISHED";
    const bool client_side = r.local == theirs && r.foreign == ours && r.state == "ESTABLISHED";
    listening += listener;
    established_from += served;
    established_to += client_side;
    if (listener || served || client_side) {
      EXPECT_EQ(r.pid, me) << r.text;
    }
    // The kernel holds a TIME_WAIT entry after the descriptors are gone, so there is no process to
    // name and the id is 0.
    if (r.local == ended && r.foreign == ours) {
      ++lingering;
      EXPECT_EQ(r.pid, "0") << r.text;
    }
  }
  EXPECT_EQ(listening, 1) << out->out;
  EXPECT_EQ(established_from, 1) << out->out;
  EXPECT_EQ(established_to, 1) << out->out;
  EXPECT_EQ(lingering, 1) << out->out;
  ::close(accepted);
  ::close(client);
  ::close(own);
}

// A bad option is still an answer: run succeeds, the exit code is not 0 and out stays empty, so a
// caller that reads only the rows finds none.
TEST(LinuxNetstat, OptionsItDoesNotKnowAreReported) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"unknown flag", {"-anx"}},
      {"UDP", {"-ano", "-p", "UDP"}},
      {"protocol missing", {"-ano", "-p"}},
      {"no dash", {"ano"}},
  };
  LinuxToolRunner tools;
  for (const auto& c : cases) {
    auto out = tools.run("netstat", c.args);
    ASSERT_TRUE(out) << c.name;
    EXPECT_NE(out->exit_code, 0) << c.name;
    EXPECT_EQ(out->out, "") << c.name;
  }
}

// /F must arrive as SIGKILL, and the answer may come only when the process has ended. The child is
// not waited for until the end of the test, which keeps its id from being given to a new process
// between the two kills.
TEST(LinuxTaskkill, EndsTheProcessBeforeAnswering) {
  ForkedListener child({.addresses = {{AF_INET, "127.0.0.1"}}});
  ASSERT_TRUE(child.ok());
  const std::string pid = std::to_string(child.pid());
  LinuxToolRunner tools;
  auto out = tools.run("taskkill", {"/F", "/PID", pid});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->exit_code, 0) << out->err;
  EXPECT_EQ(out->out, "SUCCESS: The process with PID " + pid + " has been terminated.\r\n");
  EXPECT_EQ(out->err, "");
  // Ended already (not yet reaped): a second kill finds nothing, like the
  // second row of a process listening on two addresses.
  auto again = tools.run("TASKKILL.EXE", {"/F", "/PID", pid});
  ASSERT_TRUE(again);
  // 128 is the exit code for a process that is not there. The call also shows that the tool's name
  // is taken in capitals and with .EXE.
  EXPECT_EQ(again->exit_code, 128);
  EXPECT_EQ(again->err, "ERROR: The process \"" + pid + "\" not found.\r\n");

  int status = child.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// Without /F the tool sends SIGTERM and reports only that it was sent; the process may end later,
// and wait gives it that time.
TEST(LinuxTaskkill, WithoutForceSendsTermination) {
  ForkedListener child({.addresses = {{AF_INET, "127.0.0.1"}}});
  ASSERT_TRUE(child.ok());
  const std::string pid = std::to_string(child.pid());
  auto out = LinuxToolRunner().run("taskkill", {"/PID", pid});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->exit_code, 0) << out->err;
  EXPECT_EQ(out->out, "SUCCESS: Sent termination signal to the process with PID " + pid + ".\r\n");
  int status = child.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

// Numbers that on this system would signal our process group, every process,
// another group, or ourselves. Two canaries stand by: one in our process
// group and one leading a group of its own.
TEST(LinuxTaskkill, RefusesNumbersThatAreNoSingleOtherProcess) {
  ForkedListener in_our_group({.addresses = {{AF_INET, "127.0.0.1"}}});
  ForkedListener own_group({.addresses = {{AF_INET, "127.0.0.1"}}, .own_process_group = true});
  ASSERT_TRUE(in_our_group.ok());
  ASSERT_TRUE(own_group.ok());
  const std::string me = std::to_string(::getpid());
  const std::string critical = "Reason: This is critical system process. Taskkill cannot end this process.\r\n";

  struct Case {
    std::string pid;
    int exit_code;
    std::string err;
  };
  auto not_found = [](const std::string& p) { return "ERROR: The process \"" + p + "\" not found.\r\n"; };
  // Two answers are expected: 1 for a process that exists but must not be ended, 128 for a text
  // that names none. The large numbers catch narrowing: 4294967295 cut to 32 bits is -1, which
  // kill takes as every process it may signal, and 4294967296 becomes 0, our own group. The sign
  // and the space before a canary's id catch a lenient number parser, which would read them as
  // that id. INT_MAX fits a pid_t but lies above the highest process id of Linux.
  const std::vector<Case> cases = {
      {"0", 1, "ERROR: The process with PID 0 could not be terminated.\r\n" + critical},
      {"1", 1, "ERROR: The process with PID 1 could not be terminated.\r\n" + critical},
      {me, 1,
       "ERROR: The process with PID " + me +
           " could not be terminated.\r\n"
           "Reason: Taskkill cannot end the process that called it.\r\n"},
      {"-1", 128, not_found("-1")},
      {"-" + std::to_string(own_group.pid()), 128, not_found("-" + std::to_string(own_group.pid()))},
      {"-" + std::to_string(::getpgrp()), 128, not_found("-" + std::to_string(::getpgrp()))},
      {"2147483648", 128, not_found("2147483648")},
      {"4294967295", 128, not_found("4294967295")},
      {"4294967296", 128, not_found("4294967296")},
      {"18446744073709551615", 128, not_found("18446744073709551615")},
      {"99999999999999999999999", 128, not_found("99999999999999999999999")},
      {"+" + std::to_string(in_our_group.pid()), 128, not_found("+" + std::to_string(in_our_group.pid()))},
      {" " + std::to_string(in_our_group.pid()), 128, not_found(" " + std::to_string(in_our_group.pid()))},
      {"", 128, not_found("")},
      {"abc", 128, not_found("abc")},
      {std::to_string(INT_MAX), 128, not_found(std::to_string(INT_MAX))},
  };
  LinuxToolRunner tools;
  for (const auto& c : cases) {
    auto out = tools.run("taskkill", {"/F", "/PID", c.pid});
    ASSERT_TRUE(out) << "pid '" << c.pid << "'";
    EXPECT_EQ(out->exit_code, c.exit_code) << "pid '" << c.pid << "'";
    EXPECT_EQ(out->err, c.err) << "pid '" << c.pid << "'";
    EXPECT_EQ(out->out, "") << "pid '" << c.pid << "'";
    // ASSERT stops at the first canary lost, so the message names the case that hit it and not a
    // later one.
    ASSERT_TRUE(in_our_group.alive()) << "pid '" << c.pid << "' reached the canary in our group";
    ASSERT_TRUE(own_group.alive()) << "pid '" << c.pid << "' reached the canary leading its own group";
  }
}

TEST(LinuxTaskkill, BadCommandLinesAreSyntaxErrors) {
  const std::vector<std::vector<std::string>> cases = {{}, {"/F"}, {"/F", "/PID"}, {"/IM", "kestro.exe"}};
  for (const auto& args : cases) {
    auto out = LinuxToolRunner().run("taskkill", args);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, 1) << args.size();
    EXPECT_TRUE(out->err.starts_with("ERROR: Invalid syntax.")) << out->err;
  }
}

// The reading of the agent-service replacement: skip the header line, split
// at ',', take the second field without its quotes.
std::vector<std::string> tasklist_pids(const std::string& out) {
  std::vector<std::string> pids;
  std::istringstream in(out);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    // In "kestro.exe","4711","Console" the commas are at 12 and 19, so six characters from 13 on
    // are taken, and 4711 is left without the quotes. An INFO line has no comma and gives no id.
    auto first = line.find(',');
    if (first == std::string::npos) continue;
    auto second = line.find(',', first + 1);
    std::string field = line.substr(first + 1, second - first - 1);
    while (!field.empty() && field.front() == '"') field.erase(0, 1);
    while (!field.empty() && field.back() == '"') field.pop_back();
    pids.push_back(field);
  }
  return pids;
}

TEST(LinuxTasklist, FindsProcessesByImageName) {
  TempDir tmp;
  const auto image = tmp.path() / "kestro.exe";
  // A copy of sleep under this name gives a process with the image name kestro.exe without
  // starting the real program.
  std::filesystem::copy_file("/bin/sleep", image);
  ::chmod(image.c_str(), 0755);
  auto service = Child::spawn({image.string(), "1000"});
  ASSERT_TRUE(service) << service.error();
  const std::string pid = std::to_string(service->pid());

  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool listed;
  };
  const Case cases[] = {
      {"image name", {"/FI", "IMAGENAME eq kestro.exe", "/FO", "CSV"}, true},
      {"any letter case", {"/fi", "imagename EQ KESTRO.EXE", "/fo", "csv"}, true},
      {"by id", {"/FI", "PID eq " + pid, "/FO", "CSV"}, true},
      {"both filters", {"/FI", "IMAGENAME eq kestro.exe", "/FI", "PID eq " + pid, "/FO", "CSV"}, true},
      {"other name", {"/FI", "IMAGENAME eq kestro-windows.exe", "/FO", "CSV"}, false},
  };
  LinuxToolRunner tools;
  for (const auto& c : cases) {
    auto out = tools.run("tasklist", c.args);
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    EXPECT_EQ(out->exit_code, 0) << c.name;
    auto pids = tasklist_pids(out->out);
    EXPECT_EQ(std::find(pids.begin(), pids.end(), pid) != pids.end(), c.listed) << c.name << "\n" << out->out;
    if (c.listed) {
      EXPECT_TRUE(out->out.starts_with("\"Image Name\",\"PID\",\"Session Name\",\"Session#\",\"Mem Usage\"\r\n"))
          << c.name;
      EXPECT_NE(out->out.find("\"kestro.exe\",\"" + pid + "\",\"Console\","), std::string::npos) << c.name;
    }
  }

  auto none = tools.run("tasklist", {"/FI", "IMAGENAME eq kestro-no-such-image-7f3a.exe", "/FO", "CSV"});
  ASSERT_TRUE(none);
  // No match is an INFO line without a CSV heading. tasklist_pids drops it as the first line, so
  // the reader sees no process.
  EXPECT_EQ(none->out, "INFO: No tasks are running which match the specified criteria.\r\n");
  EXPECT_TRUE(tasklist_pids(none->out).empty());

  auto bad = tools.run("tasklist", {"/FI", "WINDOWTITLE eq x", "/FO", "CSV"});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->exit_code, 1);
  EXPECT_EQ(bad->err, "ERROR: The search filter cannot be recognized.\r\n");

  ASSERT_TRUE(service->kill());
  service->wait();
}

std::string upper(std::string text) {
  // toupper is defined for the values of unsigned char and EOF, so a negative char must be cast
  // first.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The user filter: names compared without regard to case, "DOMAIN\user" by
// its user part, and a process whose user we cannot tell ("N/A", here one in
// another network namespace) matching no name.
TEST(LinuxTasklist, FiltersByUserName) {
  const std::string own = own_account();
  const auto no_account = test::second_account_missing();
  const auto no_namespace = test::other_namespace_missing();
  test::Sleeper ours({});
  ASSERT_TRUE(ours.started());
  std::optional<test::Sleeper> theirs, elsewhere;
  if (!no_account) theirs.emplace(test::as_account(65534));
  if (!no_namespace) elsewhere.emplace(test::in_own_network);
  for (auto* p : {&theirs, &elsewhere})
    if (*p) {
      ASSERT_TRUE((*p)->started());
    }
  const std::string our_pid = std::to_string(ours.pid());
  const std::string their_pid = theirs ? std::to_string(theirs->pid()) : "0";

  struct Case {
    const char* name;
    std::vector<std::string> filters;
    bool ours, theirs, elsewhere;
  };
  // The process whose user cannot be told passes "ne" for our name, yet fails "eq" even for the
  // N/A that is printed in its place.
  const Case cases[] = {
      {"our name", {"USERNAME eq " + own}, true, false, false},
      {"our name in capitals", {"username EQ " + upper(own)}, true, false, false},
      {"our name after a domain", {"USERNAME eq HOST\\" + own}, true, false, false},
      {"the other account", {"USERNAME eq nobody"}, false, true, false},
      {"not our name", {"USERNAME ne " + own}, false, true, true},
      {"what cannot be told is no name", {"USERNAME eq N/A"}, false, false, false},
      {"our id as us", {"PID eq " + our_pid, "USERNAME eq " + own}, true, false, false},
      {"their id as us", {"PID eq " + their_pid, "USERNAME eq " + own}, false, false, false},
  };
  LinuxToolRunner tools;
  for (const auto& c : cases) {
    std::vector<std::string> args;
    for (const auto& f : c.filters) args.insert(args.end(), {"/FI", f});
    args.insert(args.end(), {"/FO", "CSV", "/NH"});
    auto out = tools.run("tasklist", args);
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    EXPECT_EQ(out->exit_code, 0) << c.name << ": " << out->err;
    // Without the header line: the first row counts too.
    auto pids = tasklist_pids("\r\n" + out->out);
    auto listed = [&](const std::optional<test::Sleeper>& p) {
      return p && std::find(pids.begin(), pids.end(), std::to_string(p->pid())) != pids.end();
    };
    EXPECT_EQ(std::find(pids.begin(), pids.end(), our_pid) != pids.end(), c.ours) << c.name << "\n" << out->out;
    // listed is false for a process that was not started, so a case that expects a row would fail
    // without this check.
    if (theirs) {
      EXPECT_EQ(listed(theirs), c.theirs) << c.name << "\n" << out->out;
    }
    if (elsewhere) {
      EXPECT_EQ(listed(elsewhere), c.elsewhere) << c.name << "\n" << out->out;
    }
  }
  if (no_account || no_namespace) GTEST_SKIP() << "some processes left out: " << no_account.value_or(*no_namespace);
}

// The tools as another account sees them: our listener's holder (we run as
// root) cannot be looked at, yet its port is taken, so netstat shows the
// row with PID 0; and our process's user cannot be told.
TEST(LinuxTools, WhatAnotherAccountSeesOfOurs) {
  if (auto missing = test::second_account_missing()) GTEST_SKIP() << *missing;
  // The listener belongs to this process, and the tool has to run in another one: the account is a
  // property of the process, and a LinuxToolRunner in here would look with our rights.
  int own = test::listen_socket({AF_INET, "127.0.0.1"}, 0, false);
  ASSERT_GE(own, 0);
  const std::string local = "127.0.0.1:" + std::to_string(test::local_port(own));
  auto as_nobody = [](std::vector<std::string> tool) {
    auto argv = test::as_account(65534);
    argv.push_back(KESTRO_TOOL_PROBE);
    argv.insert(argv.end(), tool.begin(), tool.end());
    return run_and_capture(argv);
  };

  auto netstat = as_nobody({"netstat", "-ano", "-p", "TCP"});
  ASSERT_TRUE(netstat) << netstat.error();
  ASSERT_TRUE(netstat->status.success()) << netstat->err;
  EXPECT_EQ(pids_listening_at(netstat_rows(netstat->out), local), std::vector<std::string>{"0"}) << netstat->out;

  const std::string me = std::to_string(::getpid());
  // Neither our real name nor that of the asking account may match; the second would show a tool
  // that falls back to the caller's name.
  for (const auto& user : {own_account(), std::string("nobody")}) {
    auto tasklist = as_nobody({"tasklist", "/FI", "PID eq " + me, "/FI", "USERNAME eq " + user, "/FO", "CSV", "/NH"});
    ASSERT_TRUE(tasklist) << tasklist.error();
    EXPECT_EQ(tasklist->out, "INFO: No tasks are running which match the specified criteria.\r\n") << user;
  }
  // The counter-check: without the user filter the process is listed, so above it was the name
  // that failed and not the id.
  auto unfiltered = as_nobody({"tasklist", "/FI", "PID eq " + me, "/FO", "CSV", "/NH"});
  ASSERT_TRUE(unfiltered) << unfiltered.error();
  EXPECT_NE(unfiltered->out.find("\"" + me + "\""), std::string::npos) << unfiltered->out;
  ::close(own);
}

// run knows its tools by their whole name: netstat2 is refused though it begins like one. The
// refusal is on the error side, worded as Linux's ENOENT, number 2, and is not an exit code.
TEST(LinuxToolRunner, OtherProgramsCannotBeStarted) {
  LinuxToolRunner tools;
  for (const char* program : {"explorer", "cmd.exe", "pwsh", "netstat2", ""}) {
    auto out = tools.run(program, {});
    ASSERT_FALSE(out) << program;
    EXPECT_EQ(out.error(), "No such file or directory (os error 2)") << program;
  }
}

}  // namespace
}  // namespace kestro::platform
