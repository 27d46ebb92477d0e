/*
 * Checks that LinuxToolRunner, given one fixed PowerShell clean-up command, ends the matching
 * Linux processes and prints their ids, and that it refuses other commands. The tests build the
 * script text, wrap it in PowerShell arguments, and start copies of /bin/sh under Windows program
 * names that wait on their input. The processes have to run before the runner is called;
 * afterwards each is polled to see whether it was ended, and the survivors are killed. The local
 * script text is also compared with the one gateway_cleanup_script produces.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/other_accounts.hpp"
#include "platform/pipe.hpp"
#include "platform/powershell_tool.hpp"
#include "platform/process.hpp"
#include "platform/windows_tools.hpp"
#include "util/util_test_support.hpp"

namespace kestro::platform {
namespace {

namespace fs = std::filesystem;

// The clean-up script as the update installer writes it, for one target.
std::string cleanup_script(const std::string& target) {
  std::string escaped;
  // A single-quoted PowerShell string writes a quote inside it as two, so /home/o'neil becomes
  // '/home/o''neil'.
  for (char c : target) escaped += c == '\'' ? std::string("''") : std::string(1, c);
  // The null entry marks the place of the `$target = '...'` line; the loop below fills it in. The
  // remaining lines do not depend on the target.
  const char* lines[] = {
      "",
      nullptr,
      "$targetLower = $target.ToLowerInvariant()",
      "$targets = @()",
      "",
      "$nodeTargets = Get-CimInstance Win32_Process | Where-Object {",
      "    $_.Name -eq 'node.exe' -and $_.ExecutablePath -and $_.CommandLine -and",
      "    $_.ExecutablePath.ToLowerInvariant() -eq $targetLower -and",
      "    $_.CommandLine -match 'dezavavi\\.mjs'",
      "}",
      "$targets += $nodeTargets",
      "",
      "$wrapperTargets = Get-CimInstance Win32_Process | Where-Object {",
      "    ($_.Name -ieq 'powershell.exe' -or $_.Name -ieq 'pwsh.exe' -or $_.Name -ieq 'cmd.exe') -and",
      "    $_.CommandLine -and",
      "    $_.CommandLine.ToLowerInvariant().Contains($targetLower) -and",
      "    $_.CommandLine -match 'dezavavi\\.mjs'",
      "}",
      "$targets += $wrapperTargets",
      "",
      "$targets = $targets | Sort-Object ProcessId -Unique",
      "foreach ($p in $targets) {",
      "    try {",
      "        Stop-Process -Id $p.ProcessId -Force -ErrorAction Stop",
      "        Write-Output $p.ProcessId",
      "    } catch {",
      "    }",
      "}",
  };
  std::string script;
  // Each line ends with a plain line feed, the last one too. The comparison with
  // gateway_cleanup_script is exact, so a changed blank or line end here fails that test.
  for (const char* line : lines) script += (line ? std::string(line) : "$target = '" + escaped + "'") + "\n";
  return script;
}

std::vector<std::string> powershell_args(const std::string& script) {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script};
}

// A copy of the shell under another name, so that it shows that image name.
fs::path shell_named(const fs::path& folder, const char* name) {
  fs::create_directories(folder);
  auto path = folder / name;
  // A copy and not a link, since the kernel reports the resolved path of a running program and a
  // link would show up as the real shell. copy_file throws if the file is there already, so a test
  // can use each folder and name only once.
  fs::copy_file("/bin/sh", path);
  ::chmod(path.c_str(), 0755);
  return path;
}

// A started process together with what the clean-up is expected to do to it: `stopped` is the
// expectation and not a state that changes.
struct Running {
  const char* name;
  bool stopped;
  Child child;
  WritePipe input;  // held open: the shell waits on `read` until it is ended
};

Running start(const char* name, bool stopped, const fs::path& program, std::vector<std::string> extra) {
  // With -c the shell takes "sh" as $0 and the extra words as $1 and onwards. The command ignores
  // them, but they stand in the process's command line, which is where the clean-up looks for the
  // target and the script name.
  std::vector<std::string> argv = {program.string(), "-c", "read line", "sh"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  SpawnOptions options;
  options.in = Stdio::pipe;
  auto child = Child::spawn(argv, std::move(options));
  EXPECT_TRUE(child) << name << ": " << child.error();
  auto input = child->take_stdin();
  return Running{name, stopped, std::move(*child), std::move(*input)};
}

TEST(LinuxPowershell, CleanupStopsTheGatewaysNodeAndItsWrappersOnly) {
  TempDir tmp;
  // A resource folder whose name holds a single quote, doubled in the script.
  const fs::path resources = tmp.path() / "Kestro's res";
  // The same path that shell_named returns for `node` below: the target handed to the script must
  // equal the program's full path.
  const fs::path target = resources / "node-windows" / "node.exe";
  const fs::path node = shell_named(target.parent_path(), "node.exe");
  const fs::path other_node = shell_named(tmp.path() / "elsewhere", "node.exe");
  const fs::path cmd = shell_named(tmp.path() / "bin", "cmd.exe");
  const fs::path pwsh = shell_named(tmp.path() / "bin", "pwsh.exe");
  const fs::path plain = shell_named(tmp.path() / "bin", "bash");

  std::vector<Running> procs;
  // The odd spelling of the script name is deliberate: PowerShell's -match ignores case, so this
  // one has to be found.
  procs.push_back(start("gateway node", true, node, {"/app/gateway/DezaVavi.MJS", "--port", "18789"}));
  // Right program, but its command line does not name the gateway script.
  procs.push_back(start("node without the gateway script", false, node, {"/app/other.mjs"}));
  // Right image name and right script, but the full path is not the target's.
  procs.push_back(start("node from another folder", false, other_node, {"/app/dezavavi.mjs"}));
  // A wrapper is found by its image name plus a command line that holds both the target path and
  // the script name. The next two entries each lack one of these.
  procs.push_back(start("wrapper shell", true, cmd, {"/c", target.string(), "dezavavi.mjs"}));
  procs.push_back(start("wrapper without the script", false, pwsh, {"-File", target.string()}));
  procs.push_back(start("wrapper of another node", false, cmd, {other_node.string(), "dezavavi.mjs"}));
  // The command line would match, but "bash" is not among the three shell names the script lists.
  procs.push_back(start("other shell", false, plain, {target.string(), "dezavavi.mjs"}));

  auto out = LinuxToolRunner().run("powershell", powershell_args(cleanup_script(target.string())));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->exit_code, 0) << out->err;

  std::vector<pid_t> expected;
  for (auto& p : procs)
    if (p.stopped) expected.push_back(p.child.pid());
  // The script sorts by ProcessId. Ids mostly rise in starting order but may wrap around, so the
  // expected list is sorted as well.
  std::sort(expected.begin(), expected.end());
  std::string expected_out;
  // Output lines end in CRLF, as from a Windows console program, though the script itself uses
  // plain line feeds.
  for (pid_t pid : expected) expected_out += std::to_string(pid) + "\r\n";
  EXPECT_EQ(out->out, expected_out);

  for (auto& p : procs) {
    // Asked once, without waiting: the test holds only if a stopped process has already ended when
    // run() returns.
    auto status = p.child.try_wait();
    ASSERT_TRUE(status) << p.name;
    EXPECT_EQ(status->has_value(), p.stopped) << p.name;
    // A failed EXPECT above does not leave the loop, so the inner optional has to be tested again
    // before it is read.
    if (p.stopped && *status) {
      EXPECT_EQ((*status)->signal, SIGKILL) << p.name;
    }
    if (!p.stopped) {
      p.child.kill();
      p.child.wait();
    }
  }
}

// The install folder may be shared by several accounts: the clean-up stops
// our own gateway only, never another account's running the same node.exe.
TEST(LinuxPowershell, CleanupLeavesAnotherAccountsGateway) {
  if (auto missing = test::second_account_missing()) GTEST_SKIP() << *missing;
  TempDir tmp;
  // The other account must reach the program.
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path target = tmp.path() / "res" / "node-windows" / "node.exe";
  const fs::path node = shell_named(target.parent_path(), "node.exe");

  // Each says "up" once it runs as node.exe, then waits on `read`.
  auto gateway = [&](std::vector<std::string> prefix) {
    // The prefix, if there is one, is a command that starts the rest under another account; with
    // an empty prefix the copy is started directly.
    prefix.insert(prefix.end(), {node.string(), "-c", "echo up; read line", "sh", "/app/gateway/dezavavi.mjs"});
    SpawnOptions options;
    options.in = Stdio::pipe;
    options.out = Stdio::pipe;
    auto child = Child::spawn(prefix, std::move(options));
    EXPECT_TRUE(child) << child.error();
    auto input = child->take_stdin();
    LineReader up(std::move(*child->take_stdout()));
    // Blocks until the copy itself has written. Without this the clean-up could look while the
    // process is still the account-switching command and not yet node.exe.
    auto line = up.next_line();
    EXPECT_TRUE(line && *line && **line == "up");
    return Running{"gateway", false, std::move(*child), std::move(*input)};
  };
  Running ours = gateway({});
  Running theirs = gateway(test::as_account(65534));

  auto out = LinuxToolRunner().run("powershell", powershell_args(cleanup_script(target.string())));
  ASSERT_TRUE(out) << out.error();
  // The other account's process matches by path and script name as well, so its id would stand
  // here if the owner were not taken into account.
  EXPECT_EQ(out->out, std::to_string(ours.child.pid()) + "\r\n");
  auto ours_status = ours.child.try_wait();
  ASSERT_TRUE(ours_status);
  EXPECT_TRUE(ours_status->has_value()) << "our gateway is stopped";
  auto their_status = theirs.child.try_wait();
  ASSERT_TRUE(their_status);
  EXPECT_FALSE(their_status->has_value()) << "another account's gateway runs on";
  theirs.child.kill();
  theirs.child.wait();
}

TEST(LinuxPowershell, NoGatewayRunningPrintsNothing) {
  TempDir tmp;
  // The target file is not even created. Finding no process is a success with empty output, not an
  // error.
  auto out = LinuxToolRunner().run(
      "powershell", powershell_args(cleanup_script((tmp.path() / "node-windows" / "node.exe").string())));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->out, "");
}

TEST(LinuxPowershell, TheInstallerWritesTheGoldenScript) {
  // Compared byte for byte, so a change to the script's text has to be made in both places.
  for (const char* target : {"/opt/kestro/node-windows/node.exe", "/home/o'neil/node.exe", ""})
    EXPECT_EQ(gateway_cleanup_script(target), cleanup_script(target)) << target;
}

TEST(LinuxPowershell, OtherCommandsAreRefused) {
  const std::string good = cleanup_script("/opt/kestro/node-windows/node.exe");
  std::string altered = good;
  // "Stop-Process" has 12 characters. Only this one command changes, which shows that a script of
  // nearly the same shape is not accepted.
  altered.replace(altered.find("Stop-Process"), 12, "Get-Process");
  std::string unbalanced = cleanup_script("/a");
  // The four characters '/a' become '/a'b', whose middle quote is not doubled, so the string would
  // end before the b.
  unbalanced.replace(unbalanced.find("'/a'"), 4, "'/a'b'");
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // The last two cases carry the accepted script unchanged, so it is the arguments around it that
  // lead to the refusal.
  const Case cases[] = {
      {"another command", powershell_args("Get-Process | Stop-Process -Force")},
      {"altered script", powershell_args(altered)},
      {"unbalanced quote in the target", powershell_args(unbalanced)},
      {"no command", {"-NoProfile", "-NonInteractive"}},
      {"unknown option", {"-NoLogo", "-Command", good}},
      {"arguments after the command", {"-Command", good, "extra"}},
  };
  for (const auto& c : cases) {
    auto out = LinuxToolRunner().run("powershell", c.args);
    // A refusal is still a completed run: the result holds a value, with exit code 1 and empty
    // output, and not an error of the runner.
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(out->exit_code, 1) << c.name;
    EXPECT_EQ(out->out, "") << c.name;
  }
}

}  // namespace
}  // namespace kestro::platform
