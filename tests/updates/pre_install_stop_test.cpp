/*
 * Exercises stop_dezavavi_before_install, which frees the gateway port and then runs a PowerShell
 * clean-up for processes left over from the application's own node.exe. Most tests put
 * ScriptedTools in place of the system's programs, feed it prepared output and compare the
 * recorded command lines, log lines and joined error text. Two tests run without it, against a
 * real listener and a real child process or against nothing at all. All of them go through
 * run_stop, which registers settings and tools on the application before the stop starts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/use_future.hpp>

#include "platform/accounts.hpp"
#include "platform/forked_listener.hpp"
#include "platform/process.hpp"
#include "updates/pre_install_stop.hpp"
#include "updates/updates_test_support.hpp"

namespace kestro::updates {
namespace {

using platform::ToolOutput;
using testing::LogCapture;
using testing::ScriptedTools;
using Calls = std::vector<std::vector<std::string>>;

// The clean-up script as the Windows build runs it, for the target written
// already escaped.
std::string golden_script(const std::string& escaped_target) {
  // Compared character by character with what the stop passes on, so blank lines and indentation
  // count too. The doubled backslash is C++ escaping; the script itself holds dezavavi\.mjs, where
  // the dot matches only a dot. The script writes the id of each process it has ended, one per
  // line, and the stop counts those lines.
  return "\n"
         "$target = '" + escaped_target + "'\n"
         "$targetLower = $target.ToLowerInvariant()\n"
         "$targets = @()\n"
         "\n"
         "$nodeTargets = Get-CimInstance Win32_Process | Where-Object {\n"
         "    $_.Name -eq 'node.exe' -and $_.ExecutablePath -and $_.CommandLine -and\n"
         "    $_.ExecutablePath.ToLowerInvariant() -eq $targetLower -and\n"
         "    $_.CommandLine -match 'dezavavi\\.mjs'\n"
         "}\n"
         "$targets += $nodeTargets\n"
         "\n"
         "$wrapperTargets = Get-CimInstance Win32_Process | Where-Object {\n"
         "    ($_.Name -ieq 'powershell.exe' -or $_.Name -ieq 'pwsh.exe' -or $_.Name -ieq 'cmd.exe') -and\n"
         "    $_.CommandLine -and\n"
         "    $_.CommandLine.ToLowerInvariant().Contains($targetLower) -and\n"
         "    $_.CommandLine -match 'dezavavi\\.mjs'\n"
         "}\n"
         "$targets += $wrapperTargets\n"
         "\n"
         "$targets = $targets | Sort-Object ProcessId -Unique\n"
         "foreach ($p in $targets) {\n"
         "    try {\n"
         "        Stop-Process -Id $p.ProcessId -Force -ErrorAction Stop\n"
         "        Write-Output $p.ProcessId\n"
         "    } catch {\n"
         "    }\n"
         "}\n";
}

// The whole script is a single argument after -Command, so no outer shell gets to interpret its
// quotes or dollar signs.
std::vector<std::string> golden_powershell(const std::string& escaped_target) {
  return {"powershell", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
          golden_script(escaped_target)};
}

// Only the first row may lead to a kill. The second has the right port but is an established
// connection, and the third listens on 187890, which merely begins with the digits of 18789.
constexpr const char* netstat_rows =
    "\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        State           PID\r\n"
    "  TCP    0.0.0.0:18789          0.0.0.0:0              LISTENING       4242\r\n"
    "  TCP    127.0.0.1:18789        127.0.0.1:50000        ESTABLISHED     4242\r\n"
    "  TCP    0.0.0.0:187890         0.0.0.0:0              LISTENING       7777\r\n";

// Runs the stop on a headless application with `tools` in place of the system's.
std::expected<void, std::string> run_stop(kestro::testing::HeadlessApp& h, std::shared_ptr<ScriptedTools> tools,
                                          UpdatesSettings settings = UpdatesSettings::defaults()) {
  // The pause is cut to one millisecond to keep the tests quick.
  settings.stop_pause = std::chrono::milliseconds(1);
  // The stop receives nothing but the application, so settings and tools have to be registered
  // there before it is started.
  h.app().manage(std::make_shared<UpdatesSettings>(settings));
  // With null tools nothing is registered in their place, and the stop works on the real system.
  if (tools) h.app().manage<platform::ToolRunner>(tools);
  // get() blocks this thread until the coroutine has finished on the application's io context, so
  // that context has to be run by another thread. An exception from the coroutine would be thrown
  // again here.
  return asio::co_spawn(h.app().runtime().io(), stop_dezavavi_before_install(h.app()), asio::use_future).get();
}

TEST(PreInstallStop, RunsTheWindowsCommandLinesOfTheGatewayStop) {
  kestro::testing::HeadlessApp h;
  auto tools = std::make_shared<ScriptedTools>();
  tools->netstat = ToolOutput{0, netstat_rows, ""};
  // Two ids among blank lines and mixed line ends: the empty line and the one of spaces must not
  // count, which gives the 2 in the expected log line.
  tools->powershell = ToolOutput{0, "4321\r\n\r\n   \r\n5555\n", ""};
  LogCapture log;
  auto stopped = run_stop(h, tools);
  ASSERT_TRUE(stopped) << stopped.error();
  // Used unescaped in the expected script, which holds as long as the resource path has no single
  // quote in it.
  const std::string target = (h.app().paths().resource / "node-windows" / "node.exe").string();
  // The order matters: netstat finds process 4242, tasklist asks for that id under the own
  // account, and only then does taskkill end it. The clean-up script comes last.
  EXPECT_EQ(tools->calls(),
            (Calls{{"netstat", "-ano", "-p", "TCP"},
                   {"tasklist", "/FI", "PID eq 4242", "/FI", "USERNAME eq " + platform::own_account(), "/FO", "CSV", "/NH"},
                   {"taskkill", "/F", "/PID", "4242"},
                   golden_powershell(target)}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "I [update] preflight: stopping DezaVavi processes before install",
                             "I [update] windows cleanup killed 2 residual DezaVavi process(es)",
                         }));
}

TEST(PreInstallStop, DoublesTheQuotesOfTheResourceFolderInTheScript) {
  kestro::testing::TempFolder root;
  auto paths = kestro::testing::temp_paths(root.path());
  // Three quotes, one inside a word and two around one. Inside a single-quoted PowerShell string a
  // doubled quote stands for one, while a lone quote would end $target early and break the script.
  paths.resource = root.path() / "Kestro's 'res'";
  kestro::testing::HeadlessApp h(paths);
  auto tools = std::make_shared<ScriptedTools>();
  ASSERT_TRUE(run_stop(h, tools));
  const std::string escaped = (root.path() / "Kestro''s ''res''" / "node-windows" / "node.exe").string();
  EXPECT_EQ(tools->calls().back(), golden_powershell(escaped));
}

// A failed step does not cut the stop short: each failure is logged as a warning, and the errors
// are joined with " | ", port step first. For a PowerShell that exits with a failure, its trimmed
// error output becomes the detail, so "  access denied \r\n" turns into "access denied" and the
// "12" on standard output is ignored. With no error output the message ends after the colon.
TEST(PreInstallStop, GathersTheFailuresOfEveryStep) {
  using Result = ScriptedTools::Result;
  const std::string no_program = "No such file or directory (os error 2)";
  struct Case {
    const char* name;
    Result netstat;
    Result powershell;
    const char* error;  // nullptr: success
    std::vector<std::string> warnings;
  } cases[] = {
      {"netstat cannot start", std::unexpected(no_program), ToolOutput{},
       "kill port 18789 failed: 执行 netstat 失败: No such file or directory (os error 2)",
       {"W [update] kill port 18789 process failed: 执行 netstat 失败: No such file or directory (os error 2)"}},
      {"PowerShell cannot start", ToolOutput{}, std::unexpected(no_program),
       "run powershell cleanup failed: No such file or directory (os error 2)",
       {"W [update] windows cleanup failed: run powershell cleanup failed: No such file or directory (os error 2)"}},
      {"PowerShell fails", ToolOutput{}, ToolOutput{1, "12\r\n", "  access denied \r\n"},
       "powershell cleanup failed: access denied",
       {"W [update] windows cleanup failed: powershell cleanup failed: access denied"}},
      {"PowerShell fails silently", ToolOutput{}, ToolOutput{3, "", ""}, "powershell cleanup failed: ",
       {"W [update] windows cleanup failed: powershell cleanup failed: "}},
      {"both fail, port first", std::unexpected(no_program), ToolOutput{1, "", "x"},
       "kill port 18789 failed: 执行 netstat 失败: No such file or directory (os error 2) | powershell cleanup failed: x",
       {"W [update] kill port 18789 process failed: 执行 netstat 失败: No such file or directory (os error 2)",
        "W [update] windows cleanup failed: powershell cleanup failed: x"}},
  };
  for (const auto& c : cases) {
    kestro::testing::HeadlessApp h;
    auto tools = std::make_shared<ScriptedTools>();
    tools->netstat = c.netstat;
    tools->powershell = c.powershell;
    LogCapture log;
    auto stopped = run_stop(h, tools);
    ASSERT_FALSE(stopped) << c.name;
    EXPECT_EQ(stopped.error(), c.error) << c.name;
    std::vector<std::string> warnings;
    // The informational lines are left out here, so a case lists only the warnings it expects, in
    // order.
    for (const auto& l : log.lines())
      if (l.starts_with("W ")) warnings.push_back(l);
    EXPECT_EQ(warnings, c.warnings) << c.name;
    // The clean-up runs whatever the port step did.
    EXPECT_EQ(tools->calls().back().front(), "powershell") << c.name;
  }
}

// A copy of the shell under another name, so that it shows that image name.
std::filesystem::path shell_named(const std::filesystem::path& folder, const char* name) {
  std::filesystem::create_directories(folder);
  auto path = folder / name;
  // copy_file throws when the target already exists, so a name can be used only once per folder.
  std::filesystem::copy_file("/bin/sh", path);
  ::chmod(path.c_str(), 0755);
  return path;
}

// Both ways of finding a process are tried for real: the listener is known only by its port, the
// fake gateway only by its program path and command line.
TEST(PreInstallStop, EndsTheRealListenerAndTheGatewaysNode) {
  kestro::test::ForkedListener listener({.addresses = {{AF_INET, "127.0.0.1"}}});
  ASSERT_TRUE(listener.ok());
  kestro::testing::HeadlessApp h;
  // Placed exactly where the stop looks for the application's node.exe, since the clean-up
  // compares the full path.
  const auto node = shell_named(h.app().paths().resource / "node-windows", "node.exe");
  platform::SpawnOptions options;
  options.in = platform::Stdio::pipe;
  // After -c, "sh" becomes $0 and the script path $1; the shell never opens that path, which is
  // there only to put dezavavi.mjs on the command line. read is built into the shell, so the
  // process keeps running under the name node.exe.
  auto gateway = platform::Child::spawn({node.string(), "-c", "read line", "sh", "/app/dezavavi.mjs"}, std::move(options));
  ASSERT_TRUE(gateway) << gateway.error();
  auto input = gateway->take_stdin();  // held open: the shell waits on `read` until it is ended

  UpdatesSettings settings = UpdatesSettings::defaults();
  // Uses the port the listener really has, so the test does not depend on a fixed port being free.
  settings.gateway_port = listener.port();
  LogCapture log;
  auto stopped = run_stop(h, nullptr, settings);
  ASSERT_TRUE(stopped) << stopped.error();
  // One, not two: the listener falls to the port step and is not part of the clean-up's count.
  EXPECT_TRUE(log.has("I [update] windows cleanup killed 1 residual DezaVavi process(es)"));
  auto status = gateway->wait();
  ASSERT_TRUE(status);
  // Waiting also collects the ended child. The signal shows that it was killed and did not leave
  // by itself, as it would if its input had closed.
  EXPECT_EQ(status->signal, SIGKILL);
  const int listener_status = listener.wait();
  EXPECT_TRUE(WIFSIGNALED(listener_status) && WTERMSIG(listener_status) == SIGKILL);
}

TEST(PreInstallStop, NothingToStopIsSuccess) {
  kestro::testing::HeadlessApp h;
  UpdatesSettings settings = UpdatesSettings::defaults();
  // Opening a listener and closing it again yields a port number that was free a moment ago.
  const int fd = kestro::test::listen_socket({AF_INET, "127.0.0.1"}, 0, false);
  ASSERT_GE(fd, 0);
  settings.gateway_port = kestro::test::local_port(fd);
  ::close(fd);  // a port nobody listens on
  LogCapture log;
  ASSERT_TRUE(run_stop(h, nullptr, settings));
  // Finding no process is still a completed clean-up, so the line appears with a count of 0.
  EXPECT_TRUE(log.has("I [update] windows cleanup killed 0 residual DezaVavi process(es)"));
}

}  // namespace
}  // namespace kestro::updates
