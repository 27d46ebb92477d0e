/*
 * Runs kill_existing_zoduz against recorded tool output, and once against a real child process, to
 * check which processes are ended, in what order, and which log lines tell of it. Each table case
 * starts its own headless app, gives it a ScriptedTools as its ToolRunner, attaches an EventLog
 * and then runs the task to its end. The command lines that ScriptedTools noted and the logged
 * events are then compared in full, so an extra call or line fails a case just as a missing one
 * does. The runner has to be in the app before the task starts, because the task is handed only
 * the app.
 */
#include <mutex>

#include <gtest/gtest.h>

#include "platform/accounts.hpp"
#include "support/scripted_tasklist.hpp"
#include "zoduz/instance_replacement.hpp"
#include "zoduz_test_support.hpp"

namespace kestro::zoduz {
namespace {

using testing::EventLog;
using testing::L;

// Answers the tools from recorded outputs and notes every call; tasklist,
// unless it has a recorded answer, from a table of processes.
class ScriptedTools final : public platform::ToolRunner {
 public:
  // Consulted before the process table, so a recorded tasklist answer, even an error, hides the
  // tasklist field below.
  std::map<std::string, std::expected<platform::ToolOutput, std::string>> answers;  // by program
  // Keyed by the process id as text. An id without an entry gets exit code 0 and empty output,
  // unless answers holds something for taskkill.
  std::map<std::string, std::expected<platform::ToolOutput, std::string>> taskkill_by_pid;
  kestro::testing::ScriptedTasklist tasklist;

  // The order of the checks decides the answer: a result for this taskkill id, then a recorded
  // answer for the program, then the process table for tasklist, then a plain success. The call is
  // noted before all of them, so a tool that is made to fail still shows up in calls().
  std::expected<platform::ToolOutput, std::string> run(std::string_view program,
                                                       const std::vector<std::string>& args) override {
    std::lock_guard lock(mutex_);
    std::string line(program);
    // The brackets keep the borders between arguments visible: a filter passed as one argument
    // reads [PID eq 5], while three separate words would read [PID] [eq] [5] and fail the
    // comparison.
    for (const auto& a : args) line += " [" + a + "]";
    calls_.push_back(line);
    // The size is tested first so that args[2], the id after /F and /PID, exists when it is read.
    if (program == "taskkill" && args.size() == 3 && taskkill_by_pid.contains(args[2])) return taskkill_by_pid.at(args[2]);
    if (auto it = answers.find(std::string(program)); it != answers.end()) return it->second;
    if (program == "tasklist") return tasklist.answer(args);
    return platform::ToolOutput{0, "", ""};
  }
  // Hands out a copy made under the lock, so the caller can compare it while run may still be
  // adding calls.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The ownership question for one id. Both filters must hold, so tasklist names the process only if
// it has this id and also runs under our account; /NH leaves out the header row.
std::string owner_call(const std::string& pid) {
  return "tasklist [/FI] [PID eq " + pid + "] [/FI] [USERNAME eq " + platform::own_account() + "] [/FO] [CSV] [/NH]";
}

// Without /NH the output begins with a header row, which must not be taken for a process: the case
// with a header only expects no taskkill.
const std::string by_name_call =
    "tasklist [/FI] [IMAGENAME eq kestro.exe] [/FI] [USERNAME eq " + platform::own_account() + "] [/FO] [CSV]";

const std::string netstat_header = "\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        State           PID\r\n";

TEST(InstanceReplacement, WhoIsFoundAndHowEachEndIsReported) {
  // The netstat rows carry this number as text. A row that has it only as the foreign address, in
  // state ESTABLISHED, must not count as a listener, so that case goes on to the search by name.
  const std::uint16_t port = 18925;
  struct Case {
    const char* name;
    // An error here ends the task after this one call, with a single WARN line and no search by
    // name.
    std::expected<platform::ToolOutput, std::string> netstat;
    // In the case with three rows, the id "+902" is read as 902 and the row with "x" is dropped,
    // so two kills follow.
    std::optional<platform::ToolOutput> tasklist;  // none: tasklist answers nothing
    // A non-zero exit code (128 for 901) and a tool that cannot run (id 5) are handled alike: a
    // WARN line with the cause, then the next id.
    std::map<std::string, std::expected<platform::ToolOutput, std::string>> taskkill;
    // Complete and in order: netstat, one ownership question for each distinct id, then the kills.
    // Two rows with 4242 therefore give one question but two taskkill calls.
    std::vector<std::string> calls;
    std::vector<testing::Expected> lines;
  } cases[] = {
      {"one listener on two addresses is ended twice",
       platform::ToolOutput{0, netstat_header + "  TCP    127.0.0.1:18925        0.0.0.0:0              LISTENING       4242\r\n"
                                                "  TCP    [::1]:18925            [::]:0                 LISTENING       4242\r\n", ""},
       std::nullopt,
       {{"4242", platform::ToolOutput{0, "SUCCESS", ""}}},
       {"netstat [-ano]", owner_call("4242"), "taskkill [/F] [/PID] [4242]", "taskkill [/F] [/PID] [4242]"},
       {L("INFO", "正在终止进程 PID: 4242"), L("INFO", "成功终止进程 PID: 4242"), L("INFO", "正在终止进程 PID: 4242"),
        L("INFO", "成功终止进程 PID: 4242")}},
      {"an established connection is no listener; tasklist finds the image",
       platform::ToolOutput{0, netstat_header + "  TCP    127.0.0.1:50000        127.0.0.1:18925        ESTABLISHED     77\r\n", ""},
       platform::ToolOutput{0, "\"Image Name\",\"PID\",\"Session Name\"\r\n\"kestro.exe\",\"901\",\"Console\"\r\n"
                               "\"kestro.exe\",\"+902\",\"Console\"\r\n\"kestro.exe\",\"x\",\"Console\"\r\n", ""},
       {{"901", platform::ToolOutput{128, "", "ERROR: The process \"901\" not found.\r\n"}}},
       {"netstat [-ano]", by_name_call, "taskkill [/F] [/PID] [901]",
        "taskkill [/F] [/PID] [902]"},
       {L("INFO", "正在终止进程 PID: 901"), L("WARN", "终止进程 PID 901 失败: ERROR: The process \"901\" not found.\r\n"),
        L("INFO", "正在终止进程 PID: 902"), L("INFO", "成功终止进程 PID: 902")}},
      {"netstat cannot run: nothing else runs",
       std::unexpected(std::string("No such file or directory (os error 2)")), std::nullopt, {},
       {"netstat [-ano]"}, {L("WARN", "查找进程失败: No such file or directory (os error 2)")}},
      {"no listener and a tasklist header only", platform::ToolOutput{0, netstat_header, ""},
       platform::ToolOutput{0, "\"Image Name\",\"PID\"\r\n", ""}, {},
       {"netstat [-ano]", by_name_call}, {}},
      {"taskkill cannot run for one id, the next is still ended",
       platform::ToolOutput{0, netstat_header + "  TCP    0.0.0.0:18925          0.0.0.0:0              LISTENING       5\r\n"
                                                "  TCP    0.0.0.0:18925          0.0.0.0:0              LISTENING       6\r\n", ""},
       std::nullopt, {{"5", std::unexpected(std::string("Permission denied (os error 13)"))}},
       {"netstat [-ano]", owner_call("5"), owner_call("6"), "taskkill [/F] [/PID] [5]", "taskkill [/F] [/PID] [6]"},
       {L("INFO", "正在终止进程 PID: 5"), L("WARN", "终止进程 PID 5 失败: Permission denied (os error 13)"),
        L("INFO", "正在终止进程 PID: 6"), L("INFO", "成功终止进程 PID: 6")}},
  };
  for (const auto& c : cases) {
    kestro::testing::HeadlessApp h;
    h.start();
    auto tools = std::make_shared<ScriptedTools>();
    tools->answers.emplace("netstat", c.netstat);
    if (c.tasklist) tools->answers.emplace("tasklist", *c.tasklist);
    tools->taskkill_by_pid = c.taskkill;
    h.app().manage<platform::ToolRunner>(tools);
    EventLog log(h.app());
    auto settings = testing::fast_settings(port);
    // The last part of this path is the image name to search for, which is why by_name_call asks
    // for kestro.exe.
    testing::run(h.app(), kill_existing_zoduz(h.app(), settings, "/data/kestro-1.0.6/kestro.exe"));
    EXPECT_EQ(tools->calls(), c.calls) << c.name;
    testing::expect_sequence(log.events(), c.lines, c.name);
    // expect_sequence covers the listed lines; the count rules out further ones after them.
    EXPECT_EQ(log.events().size(), c.lines.size()) << c.name;
  }
}

// The service that answers may be another user's on a shared machine: only
// what runs as us is ended, and a name alone is no reason.
TEST(InstanceReplacement, EndsOnlyWhatRunsAsUs) {
  const std::uint16_t port = 18925;
  // Makes one LISTENING row per id. An empty list leaves the header alone, which is the case
  // without a listener.
  auto listening = [](std::vector<std::string> pids) {
    std::string out = netstat_header;
    for (const auto& pid : pids) out += "  TCP    127.0.0.1:18925        0.0.0.0:0              LISTENING       " + pid + "\r\n";
    return platform::ToolOutput{0, out, ""};
  };
  // Of 901 to 904 the search by name may end only 901: 902 is ann's, the owner of 903 reads "N/A"
  // and 904 runs another image. 4242 is not in the table, yet the cases expect it to be ended as
  // ours.
  const std::map<std::uint32_t, kestro::testing::ScriptedProcess> processes = {
      {901, {"kestro.exe", ""}},  {902, {"kestro.exe", "ann"}},      {903, {"kestro.exe", "N/A"}},
      {904, {"node.exe", ""}},    {26099, {"kestro.exe", "ann"}}, {31000, {"kestro.exe", "HOST\\bob"}},
  };
  const auto ann_left = L("WARN", "端口 18925 被其他用户的程序占用 (PID 26099)，不结束它");
  struct Case {
    const char* name;
    platform::ToolOutput netstat;
    std::optional<std::string> tasklist_failure;
    // Any listener on the port, ours or not, rules out the search by name. Id 0 gets neither an
    // ownership question nor a kill, and its warning names no id.
    std::vector<std::string> calls;
    // Warnings come before kills: with 26099, 4242 and 31000 both foreign holders are reported
    // first, so ownership is settled for the whole list before the first taskkill.
    std::vector<testing::Expected> lines;
  } cases[] = {
      {"another user's service on two addresses: said once, left, and no search by name",
       listening({"26099", "26099"}), std::nullopt, {"netstat [-ano]", owner_call("26099")}, {ann_left}},
      {"a holder we may not look at: said, left, no search by name", listening({"0"}), std::nullopt,
       {"netstat [-ano]"}, {L("WARN", "端口 18925 被无法查看的程序占用，不结束它")}},
      {"ours among others: only ours is ended", listening({"26099", "4242", "31000"}), std::nullopt,
       {"netstat [-ano]", owner_call("26099"), owner_call("4242"), owner_call("31000"), "taskkill [/F] [/PID] [4242]"},
       {ann_left, L("WARN", "端口 18925 被其他用户的程序占用 (PID 31000)，不结束它"), L("INFO", "正在终止进程 PID: 4242"),
        L("INFO", "成功终止进程 PID: 4242")}},
      {"no listener: the search by name lists our account's processes only", listening({}), std::nullopt,
       {"netstat [-ano]", by_name_call, "taskkill [/F] [/PID] [901]"},
       {L("INFO", "正在终止进程 PID: 901"), L("INFO", "成功终止进程 PID: 901")}},
      {"whose the listener is cannot be asked: nothing is ended", listening({"4242"}),
       "Permission denied (os error 13)", {"netstat [-ano]", owner_call("4242")},
       {L("WARN", "查找进程失败: 执行 tasklist 失败: Permission denied (os error 13)")}},
  };
  for (const auto& c : cases) {
    kestro::testing::HeadlessApp h;
    h.start();
    auto tools = std::make_shared<ScriptedTools>();
    tools->answers.emplace("netstat", c.netstat);
    if (c.tasklist_failure) tools->answers.emplace("tasklist", std::unexpected(*c.tasklist_failure));
    tools->tasklist.processes = processes;
    h.app().manage<platform::ToolRunner>(tools);
    EventLog log(h.app());
    testing::run(h.app(), kill_existing_zoduz(h.app(), testing::fast_settings(port), "/data/kestro-1.0.6/kestro.exe"));
    EXPECT_EQ(tools->calls(), c.calls) << c.name;
    testing::expect_sequence(log.events(), c.lines, c.name);
    EXPECT_EQ(log.events().size(), c.lines.size()) << c.name;
  }
}

// A trailing slash, an empty path and a name that is not valid UTF-8 (the byte 0xFF never occurs
// in UTF-8) all lead to the fallback name.
TEST(InstanceReplacement, TheImageNameFallsBackWhenThePathHasNone) {
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/data/kestro-1.0.6/kestro.exe", "kestro.exe"},
      {"/data/kestro-1.0.6/", "kestro-windows.exe"},
      {"", "kestro-windows.exe"},
      {"/data/\xff.exe", "kestro-windows.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(image_name_of(c.path), c.expected) << c.path;
}

TEST(InstanceReplacement, ARealOldInstanceIsFoundAndEnded) {
  testing::World w;
  platform::SpawnOptions options;
  options.out = platform::Stdio::pipe;
  auto old = platform::Child::spawn(
      {testing::fake_service_exe.string(), "app", "--host", "127.0.0.1", "--port", std::to_string(w.port())},
      std::move(options));
  ASSERT_TRUE(old) << old.error();
  platform::LineReader ready(*old->take_stdout());
  // Blocks until the child has printed its first line. Without this wait the search could run
  // before the port is open and find no listener.
  ASSERT_TRUE(ready.next_line());  // listening

  testing::run(w.app(), kill_existing_zoduz(w.app(), testing::fast_settings(w.port()), testing::fake_service_exe.string()));
  auto status = old->wait_for(std::chrono::seconds(20));
  // The outer value tells whether waiting worked, the inner one whether the child ended within the
  // 20 seconds; both must hold before the signal is read.
  ASSERT_TRUE(status && *status) << "the old instance is gone";
  // The signal tells a forced end from a child that merely exited by itself.
  EXPECT_EQ((*status)->signal, SIGKILL);
  const std::string pid = std::to_string(old->pid());
  testing::expect_sequence(w.log().events(), {L("INFO", "正在终止进程 PID: " + pid), L("INFO", "成功终止进程 PID: " + pid)},
                           "real");
}

}  // namespace
}  // namespace kestro::zoduz
