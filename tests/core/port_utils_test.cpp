/*
 * Tests how a port is freed: netstat output is parsed into process ids, tasklist is asked whether
 * a process runs as our account, and taskkill ends those that do. The first tests give the parser
 * text alone; the next put ScriptedTools in place of the real tools and compare the exact
 * commands, log lines and result. The last ones start real listeners and look at which processes
 * survive. Log lines are compared as whole strings, so a changed message or a changed order of
 * steps shows up as a failure.
 */
#include "core/port_utils.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "platform/accounts.hpp"
#include "platform/forked_listener.hpp"
#include "platform/other_accounts.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_tasklist.hpp"
#include "support/test_env.hpp"
#include "util/utf8.hpp"

namespace kestro::core {
namespace {

using platform::ToolOutput;
using ToolResult = std::expected<ToolOutput, std::string>;
using Calls = std::vector<std::vector<std::string>>;

// Reads in binary mode so that CRLF line ends reach the parser as recorded. The folder is found
// from this source file's path. A file that cannot be opened gives an empty string, which the CRLF
// checks of the calling test turn into a failure.
std::string fixture(const char* name) {
  auto path = std::filesystem::path(__FILE__).parent_path() / "fixtures" / name;
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using kestro::testing::LogCapture;

// Answers netstat with a prepared result, tasklist from a table of processes
// (or with a prepared failure) and taskkill per process id (success unless
// told otherwise), recording every command line.
class ScriptedTools final : public platform::ToolRunner {
 public:
  ToolResult netstat = ToolOutput{};
  testing::ScriptedTasklist tasklist;
  // When set, tasklist fails as a tool that could not be started, before its process table is
  // looked at.
  std::optional<std::string> tasklist_failure;
  std::map<std::string, ToolResult> taskkill;
  // Grows with each run, so a test that compares it needs a fresh object for each call it checks.
  Calls calls;

  // The command is recorded before it is answered, so calls also lists those that fail. A command
  // no branch knows gives an error, which then appears in the result under test.
  ToolResult run(std::string_view program, const std::vector<std::string>& args) override {
    std::vector<std::string> call{std::string(program)};
    call.insert(call.end(), args.begin(), args.end());
    calls.push_back(call);
    if (program == "netstat") return netstat;
    if (program == "tasklist") {
      if (tasklist_failure) return std::unexpected(*tasklist_failure);
      return tasklist.answer(args);
    }
    // The three arguments are "/F", "/PID" and the id, so args[2] is the key into the prepared
    // answers.
    if (program == "taskkill" && args.size() == 3) {
      auto found = taskkill.find(args[2]);
      if (found != taskkill.end()) return found->second;
      return ToolOutput{0, "SUCCESS: The process with PID " + args[2] + " has been terminated.\r\n", ""};
    }
    return std::unexpected("unexpected command");
  }
};

TEST(FindPortListeners, RecordedWindowsOutput) {
  const std::string en = fixture("netstat_ano_tcp.txt");
  // The localized recording is turned into valid UTF-8 first; its rows must still be found
  // whatever becomes of the header text.
  const std::string zh = util::lossy_utf8(fixture("netstat_ano_tcp_zh.txt"));
  // Line-end conversion in a checkout would leave the parser's CR handling untested, so it fails
  // the test at once.
  ASSERT_NE(en.find("\r\n"), std::string::npos) << "the fixture lost its CRLF line ends";
  ASSERT_NE(zh.find("\r\n"), std::string::npos) << "the fixture lost its CRLF line ends";

  struct Case {
    const char* name;
    const std::string& output;
    std::uint16_t port;
    std::vector<std::uint32_t> pids;
  };
  // The ids come back in row order and are not made unique: a process with an IPv4 and an IPv6 row
  // is listed twice, {5120, 5120}. The port is compared as a whole, so 1900 does not find the row
  // of 19000. 4294967295 is the largest id that 32 bits hold.
  const Case cases[] = {
      {"IPv4 and IPv6 rows of one process", en, 18925, {5120, 5120}},
      {"short port is not a prefix of a longer one", en, 1900, {4242}},
      {"longer port", en, 19000, {7788}},
      {"loopback on both families", en, 30789, {3333, 3334}},
      {"garbage last columns skipped, '+' and the largest id kept", en, 18789, {6001, 4294967295u, 6000}},
      {"id equal to another port's number", en, 5040, {18925}},
      {"both families of one port", en, 135, {1044, 1044}},
      {"only established connections", en, 51234, {}},
      {"only time-wait and foreign port", en, 51300, {}},
      {"nothing on the port", en, 9, {}},
      {"port zero", en, 0, {}},
      {"localized header", zh, 19000, {8120, 8120}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_port_listeners(c.output, c.port), c.pids) << c.name;
}

TEST(FindPortListeners, LineEndsAndOddRows) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::uint32_t> pids;
  };
  // A row that lacks a part or spells it otherwise is passed over without an error. "018925" is
  // not taken for 18925, the state must be in capitals, and "++17" is no id although one plus sign
  // is accepted in the recorded output.
  const Case cases[] = {
      {"LF only", "  TCP 0.0.0.0:18925 0.0.0.0:0 LISTENING 11\n  TCP [::]:18925 [::]:0 LISTENING 12", {11, 12}},
      {"CR dropped before the id is read", "  TCP 0.0.0.0:18925 0.0.0.0:0 LISTENING 11\r\n", {11}},
      {"tabs", "\tTCP\t0.0.0.0:18925\t0.0.0.0:0\tLISTENING\t13\r\n", {13}},
      {"state in lower case", "  TCP 0.0.0.0:18925 0.0.0.0:0 listening 14\r\n", {}},
      {"port in the foreign column only", "  TCP 0.0.0.0:5000 0.0.0.0:18925 LISTENING 15\r\n", {}},
      {"leading zero", "  TCP 0.0.0.0:018925 0.0.0.0:0 LISTENING 16\r\n", {}},
      {"no id column", "  TCP 0.0.0.0:18925 0.0.0.0:0 LISTENING\r\n", {}},
      {"only one field", "0.0.0.0:18925LISTENING\r\n", {}},
      {"double plus", "  TCP 0.0.0.0:18925 0.0.0.0:0 LISTENING ++17\r\n", {}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_port_listeners(c.output, 18925), c.pids) << c.name;
}

// The first command expected in the scripted runs; the argument order matters, as the recorded
// calls are compared element by element.
const std::vector<std::string> netstat_call = {"netstat", "-ano", "-p", "TCP"};

std::vector<std::string> kill_call(const std::string& pid) { return {"taskkill", "/F", "/PID", pid}; }

// Whether `pid` runs as us, asked before the first kill of a process.
std::vector<std::string> owner_call(const std::string& pid) {
  // Both filters must hold at once, so tasklist lists the process only if it has this id and runs
  // under our account name. "/NH" leaves out the header row.
  return {"tasklist", "/FI", "PID eq " + pid, "/FI", "USERNAME eq " + platform::own_account(), "/FO", "CSV", "/NH"};
}

// Builds netstat output with one listening row for each pair of local address and process id, in
// the order given. That order decides the order of the expected calls and log lines. Ids are
// passed as text and go into the row unchanged.
ToolResult listening_rows(std::vector<std::pair<std::string, std::string>> rows) {
  std::string out =
      "\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        State           PID\r\n";
  for (const auto& [local, pid] : rows) out += "  TCP    " + local + "   0.0.0.0:0   LISTENING   " + pid + "\r\n";
  return ToolResult(ToolOutput{0, out, ""});
}

using Release = std::expected<PortRelease, std::string>;

TEST(KillPortListeners, RunsTheToolsAndLogsEachOutcome) {
  const std::string me = std::to_string(::getpid());
  auto rows = listening_rows;
  const std::string not_found = "ERROR: The process \"5120\" not found.\r\n";

  struct Case {
    const char* name;
    ToolResult netstat;
    std::map<std::string, ToolResult> taskkill;
    Calls calls;
    std::vector<std::string> log;
    Release result;
  };
  // The owner is asked about once per process, but the kill runs once per row: two rows of 5120
  // give one tasklist call and two taskkill calls. A taskkill that ran and returned 128 is only a
  // warning, and the next row is still handled. One that could not be started ends the work with
  // an error, so 93 is never asked about after 92. Our own id needs no tasklist call at all.
  const Case cases[] = {
      {"nothing listens", rows({{"0.0.0.0:135", "1044"}}), {}, {netstat_call}, {}, PortRelease{}},
      {"a process on two addresses: the second kill fails",
       rows({{"0.0.0.0:18925", "5120"}, {"[::]:18925", "5120"}}),
       {{"5120", ToolOutput{0, "", ""}}},
       {netstat_call, owner_call("5120"), kill_call("5120"), kill_call("5120")},
       {"I [端口检查] 发现占用端口 18925 的进程 PID: 5120", "I [端口检查] 已成功杀死进程 PID: 5120",
        "I [端口检查] 发现占用端口 18925 的进程 PID: 5120", "I [端口检查] 已成功杀死进程 PID: 5120"},
       PortRelease{}},
      {"failed kill is a warning with the tool's error output, untrimmed",
       rows({{"0.0.0.0:18925", "5120"}, {"0.0.0.0:18925", "77"}}),
       {{"5120", ToolOutput{128, "", not_found}}},
       {netstat_call, owner_call("5120"), kill_call("5120"), owner_call("77"), kill_call("77")},
       {"I [端口检查] 发现占用端口 18925 的进程 PID: 5120", "W [端口检查] 杀死进程 PID 5120 失败: " + not_found,
        "I [端口检查] 发现占用端口 18925 的进程 PID: 77", "I [端口检查] 已成功杀死进程 PID: 77"},
       PortRelease{}},
      {"our own process is passed over",
       rows({{"127.0.0.1:18925", me}, {"[::1]:18925", "88"}}),
       {},
       {netstat_call, owner_call("88"), kill_call("88")},
       {"I [端口检查] 端口 18925 被自身进程 PID " + me + " 占用，跳过",
        "I [端口检查] 发现占用端口 18925 的进程 PID: 88", "I [端口检查] 已成功杀死进程 PID: 88"},
       PortRelease{}},
      {"error output that is not UTF-8",
       rows({{"0.0.0.0:18925", "90"}}),
       {{"90", ToolOutput{1, "", "\xb4\xed\xce\xf3: x\r\n"}}},
       {netstat_call, owner_call("90"), kill_call("90")},
       {"I [端口检查] 发现占用端口 18925 的进程 PID: 90",
        "W [端口检查] 杀死进程 PID 90 失败: \uFFFD\uFFFD\uFFFD\uFFFD: x\r\n"},
       PortRelease{}},
      {"netstat cannot be started",
       std::unexpected("No such file or directory (os error 2)"),
       {},
       {netstat_call},
       {},
       std::unexpected("执行 netstat 失败: No such file or directory (os error 2)")},
      {"netstat's exit code is not looked at",
       ToolResult(ToolOutput{1, rows({{"0.0.0.0:18925", "91"}})->out, "x"}),
       {},
       {netstat_call, owner_call("91"), kill_call("91")},
       {"I [端口检查] 发现占用端口 18925 的进程 PID: 91", "I [端口检查] 已成功杀死进程 PID: 91"},
       PortRelease{}},
      {"taskkill cannot be started: later rows are left",
       rows({{"0.0.0.0:18925", "92"}, {"0.0.0.0:18925", "93"}}),
       {{"92", std::unexpected("Resource temporarily unavailable (os error 11)")}},
       {netstat_call, owner_call("92"), kill_call("92")},
       {"I [端口检查] 发现占用端口 18925 的进程 PID: 92"},
       std::unexpected("执行 taskkill 失败: Resource temporarily unavailable (os error 11)")},
  };
  for (const auto& c : cases) {
    // Both entry points must run the same commands, write the same log and return the same result
    // for these rows.
    for (bool under_free_port : {false, true}) {
      // New for each pass, since the recorded calls of the first one would otherwise be counted in
      // the second.
      ScriptedTools tools;
      tools.netstat = c.netstat;
      tools.taskkill = c.taskkill;
      // Has to exist before the call, or the lines written by it would not be captured.
      LogCapture log;
      auto result = under_free_port ? free_port(tools, 18925) : kill_port_listeners(tools, 18925);
      const std::string name = std::string(c.name) + (under_free_port ? " (free_port)" : "");
      EXPECT_EQ(result, c.result) << name;
      EXPECT_EQ(tools.calls, c.calls) << name;
      EXPECT_EQ(log.lines(), c.log) << name;
    }
  }
}

// On a machine that several people use, a port we want may be held by
// somebody else's program: only what runs as our account is ended.
TEST(KillPortListeners, EndsOnlyTheListenersThatRunAsUs) {
  auto rows = listening_rows;
  // Only processes of other accounts are listed. An id that is missing here, such as 5120, counts
  // as ours in the expected results below.
  const std::map<std::uint32_t, testing::ScriptedProcess> others = {
      {26099, {"kestro.exe", "ann"}}, {31000, {"node.exe", "OFFICE\\bob"}}};
  const std::string ann_left = "W [端口检查] 端口 18925 被其他用户的程序占用 (PID 26099)，不结束它";
  const std::string unseen_left = "W [端口检查] 端口 18925 被无法查看的程序占用，不结束它";

  struct Case {
    const char* name;
    ToolResult netstat;
    std::optional<std::string> tasklist_failure;
    Calls calls;
    std::vector<std::string> log;
    Release result;
  };
  // Id 0 marks a holder that may not be looked at: it is neither asked about nor killed, yet it is
  // reported and returned. Rows {26099, 5120, 0, 31000} end only 5120 and leave {26099, 0, 31000},
  // in row order and each once. If tasklist cannot be started, ownership is unknown, so the first
  // such row stops the work before any kill and without a log line.
  const Case cases[] = {
      {"our former instance, or another program of ours: ended",
       rows({{"0.0.0.0:18925", "5120"}}),
       std::nullopt,
       {netstat_call, owner_call("5120"), kill_call("5120")},
       {"I [端口检查] 发现占用端口 18925 的进程 PID: 5120", "I [端口检查] 已成功杀死进程 PID: 5120"},
       PortRelease{}},
      {"another user's program on two addresses: asked about and reported once, left",
       rows({{"0.0.0.0:18925", "26099"}, {"[::]:18925", "26099"}}),
       std::nullopt,
       {netstat_call, owner_call("26099")},
       {ann_left},
       PortRelease{{26099}}},
      {"a holder we may not look at: left without a question",
       rows({{"0.0.0.0:18925", "0"}, {"[::]:18925", "0"}}),
       std::nullopt,
       {netstat_call},
       {unseen_left},
       PortRelease{{0}}},
      {"ours among others: ours ended, the others left in the order found",
       rows({{"0.0.0.0:18925", "26099"}, {"0.0.0.0:18925", "5120"}, {"[::]:18925", "0"}, {"[::]:18925", "31000"}}),
       std::nullopt,
       {netstat_call, owner_call("26099"), owner_call("5120"), kill_call("5120"), owner_call("31000")},
       {ann_left, "I [端口检查] 发现占用端口 18925 的进程 PID: 5120", "I [端口检查] 已成功杀死进程 PID: 5120", unseen_left,
        "W [端口检查] 端口 18925 被其他用户的程序占用 (PID 31000)，不结束它"},
       PortRelease{{26099, 0, 31000}}},
      {"tasklist cannot be started: nothing is ended",
       rows({{"0.0.0.0:18925", "5120"}, {"0.0.0.0:18925", "5121"}}),
       "Resource temporarily unavailable (os error 11)",
       {netstat_call, owner_call("5120")},
       {},
       std::unexpected("执行 tasklist 失败: Resource temporarily unavailable (os error 11)")},
  };
  for (const auto& c : cases) {
    // How much of our own tree is spared must make no difference to processes of other accounts.
    for (Spare spare : {Spare::own_tree, Spare::own_process}) {
      ScriptedTools tools;
      tools.netstat = c.netstat;
      tools.tasklist.processes = others;
      tools.tasklist_failure = c.tasklist_failure;
      LogCapture log;
      auto result = kill_port_listeners(tools, 18925, spare);
      const std::string name = std::string(c.name) + (spare == Spare::own_tree ? "" : " (our process only spared)");
      EXPECT_EQ(result, c.result) << name;
      EXPECT_EQ(tools.calls, c.calls) << name;
      EXPECT_EQ(log.lines(), c.log) << name;
    }
  }
}

// What a clean-up says instead of "cleaned" names the holders it left, those
// we may not look at having no id to show.
TEST(LeftRunningText, NamesTheHoldersThatWereLeft) {
  const std::string start = "端口 18925 未清理: 占用它的程序不属于本用户，保留运行";
  // The 0 between the two ids is left out of the list. When 0 is the only holder, as in the next
  // check, the brackets go too and the bare sentence remains.
  EXPECT_EQ(left_running_text(18925, PortRelease{{26099, 0, 31000}}), start + " (PID 26099, 31000)");
  EXPECT_EQ(left_running_text(18925, PortRelease{{0}}), start);
}

// A listener of account 65534, once it runs as that account.
std::vector<std::string> as_nobody() {
  auto argv = test::as_account(65534);
  // The shell closes descriptor 3 and then replaces itself with sleep, so the process id stays the
  // one the test knows. The long sleep keeps the holder running until something ends it.
  argv.insert(argv.end(), {"/bin/sh", "-c", "exec 3>&-; exec sleep 100000"});
  return argv;
}

// Real listeners that are no descendants of ours: our former instance is
// ended, another account's is left running and reported.
TEST(KillPortListeners, RealHoldersAreEndedOnlyWhenTheyRunAsUs) {
  // Holds a reason if no second account can be used here, and nothing otherwise.
  const auto missing = test::second_account_missing();
  struct Case {
    const char* name;
    test::ForkedListener::Options options;
    bool ended;
  };
  // Both rows use foreign holders, because a descendant of ours would be passed over by the
  // default call and never reach the question of ownership.
  const Case cases[] = {
      {"our former instance", {.addresses = {{AF_INET, "127.0.0.1"}}, .foreign = true}, true},
      {"another account's listener", {.addresses = {{AF_INET, "127.0.0.1"}}, .foreign = true, .exec = as_nobody()}, false},
  };
  for (const auto& c : cases) {
    // Only the row that needs the second account is left out; the other one runs on any machine.
    if (!c.ended && missing) continue;
    test::ForkedListener holder(c.options);
    ASSERT_TRUE(holder.ok()) << c.name;
    const auto pid = static_cast<std::uint32_t>(holder.pid());
    const std::uint16_t port = holder.port();

    LogCapture log;
    // Without a ToolRunner argument the call works on the machine's real processes, so the port
    // has to be the one the holder was given.
    auto result = kill_port_listeners(port);
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    const std::string p = std::to_string(port), id = std::to_string(pid);
    if (c.ended) {
      EXPECT_EQ(result->left, std::vector<std::uint32_t>{}) << c.name;
      EXPECT_EQ(log.lines(), (std::vector<std::string>{"I [端口检查] 发现占用端口 " + p + " 的进程 PID: " + id,
                                                       "I [端口检查] 已成功杀死进程 PID: " + id}))
          << c.name;
    } else {
      EXPECT_EQ(result->left, std::vector<std::uint32_t>{pid}) << c.name;
      EXPECT_EQ(log.lines(), (std::vector<std::string>{"W [端口检查] 端口 " + p + " 被其他用户的程序占用 (PID " + id +
                                                       ")，不结束它"}))
          << c.name;
    }
    // The log alone proves nothing about the process, so its survival is checked as well.
    EXPECT_EQ(holder.alive(), !c.ended) << c.name;
  }
  // Comes after the loop so that the first row has been tested before the test is marked as
  // skipped.
  if (missing) GTEST_SKIP() << "another account's listener: " << *missing;
}

// A program of ours is ours whatever its file is called: a comma or a quote in
// the name stays inside tasklist's quoted image column.
TEST(KillPortListeners, EndsOurProgramWhoseFileNameHoldsACommaAndAQuote) {
  testing::TempFolder folder;
  const auto program = folder.path() / "old,\"kestro\"";
  // A copy of a real program under the odd name makes the name appear as the process image, which
  // a script run by a shell would not do.
  std::filesystem::copy_file("/bin/sleep", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  // The path is passed as a separate argument and reaches the script as "$0", so its quote and
  // comma are never parsed as shell text.
  test::ForkedListener holder({.addresses = {{AF_INET, "127.0.0.1"}},
                               .foreign = true,
                               .exec = {"/bin/sh", "-c", "exec 3>&-; exec \"$0\" 100000", program.string()}});
  ASSERT_TRUE(holder.ok());

  auto result = kill_port_listeners(holder.port());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->left, std::vector<std::uint32_t>{});
  // Had the name broken the columns apart, the owner could not have been recognised and the
  // process would still be running.
  EXPECT_FALSE(holder.alive());
}

// The real thing: listeners of forked children found by the /proc netstat
// and ended by the /proc taskkill.
TEST(KillPortListeners, EndsARealProcessListeningOnTwoAddresses) {
  // The test needs one row from each address family, so it cannot run where ::1 is not available.
  if (!test::ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback here";
  test::ForkedListener child({.addresses = {{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}}});
  ASSERT_TRUE(child.ok());
  const std::string pid = std::to_string(child.pid());
  const std::uint16_t port = child.port();

  LogCapture log;
  // The listener is a child of ours, which the default call would pass over; with own_process it
  // is treated like another program of our account.
  auto result = kill_port_listeners(port, Spare::own_process);
  ASSERT_TRUE(result) << result.error();
  const std::string found = "I [端口检查] 发现占用端口 " + std::to_string(port) + " 的进程 PID: " + pid;
  // One process on two addresses gives two rows, so the found line appears twice. The first kill
  // ends the process, and the second therefore logs the "not found" text as a warning. That must
  // not turn the result into an error.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{found, "I [端口检查] 已成功杀死进程 PID: " + pid, found,
                                                   "W [端口检查] 杀死进程 PID " + pid + " 失败: ERROR: The process \"" +
                                                       pid + "\" not found.\r\n"}));
  // The wait status shows that the child was ended by SIGKILL and did not exit by itself.
  int status = child.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// We and a child (and its child, which inherited the socket) listen on one
// port. Freeing the port for a listener of ours passes over all three: a
// process we started can hold it only through a descriptor of ours, and
// ending it (a web-view helper, say) would break the application. The stop
// of the agent service, a child of ours, ends the children.
TEST(KillPortListeners, SparesOurOwnTreeUnlessOnlyOurProcessIsSpared) {
  struct Case {
    const char* name;
    // Wrapped in a function so that the three ways of freeing a port can share one body of checks.
    std::function<Release(std::uint16_t)> clean;
    bool children_ended;
  };
  const Case cases[] = {
      {"free_port", [](std::uint16_t port) { return free_port(port); }, false},
      {"kill_port_listeners", [](std::uint16_t port) { return kill_port_listeners(port); }, false},
      {"kill_port_listeners sparing our process only",
       [](std::uint16_t port) { return kill_port_listeners(port, Spare::own_process); }, true},
  };
  for (const auto& c : cases) {
    // Port 0 lets the system choose a free port, which the child is then told to listen on too.
    int own = test::listen_socket({AF_INET, "127.0.0.1"}, 0, true);
    ASSERT_GE(own, 0) << c.name;
    const std::uint16_t port = test::local_port(own);
    test::ForkedListener child(
        {.addresses = {{AF_INET, "127.0.0.1"}}, .port = port, .reuse_port = true, .grandchild = true});
    ASSERT_TRUE(child.ok()) << c.name;
    const std::string p = std::to_string(port);

    LogCapture log;
    auto result = c.clean(port);
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    auto lines = log.lines();
    // The order in which the three processes are found is not fixed, so each line is looked up on
    // its own instead of comparing the whole list.
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("I [端口检查] 端口 " + p + " 被自身进程 PID " + std::to_string(::getpid()) + " 占用，跳过")) << c.name;
    for (pid_t pid : {child.pid(), child.grandchild()}) {
      const std::string id = std::to_string(pid);
      if (c.children_ended) {
        EXPECT_TRUE(has("I [端口检查] 发现占用端口 " + p + " 的进程 PID: " + id)) << c.name << " " << pid;
        EXPECT_TRUE(has("I [端口检查] 已成功杀死进程 PID: " + id)) << c.name << " " << pid;
      } else {
        EXPECT_TRUE(has("I [端口检查] 端口 " + p + " 被本应用启动的进程 PID " + id + " 占用，跳过")) << c.name << " " << pid;
      }
    }
    // Rules out lines beyond those looked up. When the tree is spared there is one line for each
    // of the three processes. When only we are spared, ours gives one line and the two children
    // give two each: 1 + 2 * 2 = 5.
    EXPECT_EQ(lines.size(), c.children_ended ? 5u : 3u) << c.name << ": " << ::testing::PrintToString(lines);

    EXPECT_EQ(child.alive(), !c.children_ended) << c.name;
    // The grandchild is not our own child, so we cannot wait for it; whether it has ended is asked
    // by process id.
    EXPECT_EQ(test::process_ended(child.grandchild()), c.children_ended) << c.name;
    if (c.children_ended) {
      int status = child.wait();
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.name << ": " << status;
    }

    // Our socket still takes connections.
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Once the children are gone ours is the only listener left, so a successful connect shows
    // that our socket was not closed along with theirs.
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << c.name;
    ::close(client);
    ::close(own);
  }
}

TEST(KillPortListeners, PortWithoutListenersIsQuiet) {
  // Bound but not listening: the port stays ours for the test, so no other
  // process can start listening there and be ended by mistake.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero here, so the system picks the port, and local_port reads back which one
  // it was.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  const std::uint16_t port = test::local_port(holder);
  LogCapture log;
  auto result = kill_port_listeners(port);
  ASSERT_TRUE(result) << result.error();
  // A bound socket that does not listen gives no row to act on, so the call succeeds without a
  // word in the log.
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
  ::close(holder);
}

}  // namespace
}  // namespace kestro::core
