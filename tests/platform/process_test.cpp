/*
 * Runs real programs through Child::spawn and run_and_capture and checks what they saw and how
 * they ended. SpawnOptions decides a child's streams, folder, environment and group; the Child
 * then hands out each piped end once and reports the exit status, while run_and_capture does the
 * whole round trip in one call. Where a test pipes output itself, it reads to the end before it
 * waits, as a child blocked on a full pipe does not exit. Tests that change environment, signals
 * or descriptors of this process undo it afterwards.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "util/util_test_support.hpp"

namespace kestro::platform {
namespace {

using Argv = std::vector<std::string>;

std::string read_text(const std::filesystem::path& p) {
  // Read to the end and not by file size, as files under /proc report a size of 0. A file that
  // cannot be opened gives an empty text, which the reaping test relies on.
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A closing line feed adds no empty line: "a\nb\n" and "a\nb" both give two lines.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The value of one "Name:\tvalue" line of /proc/<pid>/status.
std::string status_field(const std::string& status, const std::string& name) {
  for (const auto& line : lines_of(status))
    if (line.starts_with(name + ":")) {
      auto v = line.substr(name.size() + 1);
      return v.substr(v.find_first_not_of(" \t"));
    }
  return {};
}

// Fields after the command name of /proc/<pid>/stat: state, ppid, pgrp, session, ...
std::vector<std::string> stat_fields(const std::string& stat) {
  // The command name stands in parentheses and may itself contain blanks or a closing one, so
  // counting starts after the last ')'. "12 (a) b) S 1 12" gives S, 1, 12.
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

TEST(Process, ExitStatusOfTheChild) {
  struct Case {
    const char* name;
    const char* script;
    ExitStatus expected;
  };
  // Expected values are an exit code and a signal, of which one applies: an ended child has a code
  // and signal 0, a killed one has a signal and no code.
  const Case cases[] = {
      {"exit 0", "exit 0", {0, 0}},
      {"exit 3", "exit 3", {3, 0}},
      {"exit 255", "exit 255", {255, 0}},
      {"killed", "kill -KILL $$", {std::nullopt, SIGKILL}},
      {"terminated", "kill -TERM $$", {std::nullopt, SIGTERM}},
  };
  for (const auto& c : cases) {
    auto child = Child::spawn({"/bin/sh", "-c", c.script});
    ASSERT_TRUE(child) << c.name << ": " << child.error();
    auto status = child->wait();
    ASSERT_TRUE(status) << c.name << ": " << status.error();
    EXPECT_EQ(*status, c.expected) << c.name << ": code " << status->code.value_or(-1) << " signal " << status->signal;
    // Comparing an empty optional with 0 is false, so a child ended by a signal must not count as
    // a success.
    EXPECT_EQ(status->success(), c.expected.code == 0) << c.name;
    // A second wait answers the same, without touching the reaped number.
    auto again = child->wait();
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(*again, *status) << c.name;
  }
}

TEST(Process, StartFailuresCarryTheSystemText) {
  TempDir tmp;
  // A working script in all but its execute bit. Root needs such a bit as well, so the error is
  // the same for any account that runs the tests.
  const auto not_executable = tmp.path() / "data.txt";
  std::ofstream(not_executable) << "#!/bin/sh\necho hi\n";
  ::chmod(not_executable.c_str(), 0644);

  struct Case {
    const char* name;
    Argv argv;
    SpawnOptions options;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"missing path", {"/nonexistent/kestro-tool"}, {}, "No such file or directory (os error 2)"});
  cases.push_back({"missing in PATH", {"kestro-no-such-program"}, {}, "No such file or directory (os error 2)"});
  cases.push_back({"not executable", {not_executable.string()}, {}, "Permission denied (os error 13)"});
  SpawnOptions missing_cwd;
  // The program itself exists, so the error comes from the folder, although its text is the same
  // as for a missing program.
  missing_cwd.cwd = tmp.path() / "absent";
  cases.push_back({"missing working folder", {"/bin/true"}, missing_cwd, "No such file or directory (os error 2)"});
  cases.push_back({"no program", {}, {}, "Invalid argument (os error 22)"});
  // Arguments reach a program as C strings, so "a\0b" would arrive as "a". It is refused and not
  // cut short.
  cases.push_back({"NUL in an argument", {"/bin/echo", std::string("a\0b", 3)}, {}, "Invalid argument (os error 22)"});
  SpawnOptions bad_name;
  // Written out as NAME=value this would be "A=B=x", which a program reads as A with the value
  // "B=x".
  bad_name.env.set("A=B", "x");
  cases.push_back({"'=' in a variable name", {"/bin/true"}, bad_name, "Invalid argument (os error 22)"});
  SpawnOptions empty_name;
  empty_name.env.set("", "x");
  cases.push_back({"empty variable name", {"/bin/true"}, empty_name, "Invalid argument (os error 22)"});

  for (auto& c : cases) {
    auto child = Child::spawn(c.argv, std::move(c.options));
    ASSERT_FALSE(child) << c.name;
    EXPECT_EQ(child.error(), c.error) << c.name;
  }
  // A start failure passes through run_and_capture with the same text.
  auto captured = run_and_capture({"/nonexistent/kestro-tool"});
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error(), "No such file or directory (os error 2)");
}

TEST(Process, OnlyTheStandardDescriptorsReachTheChild) {
  // Descriptors a library opened without close-on-exec, one of them high up.
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);
  // dup2 leaves close-on-exec off on the copy. At 200 it lies far above the other descriptors,
  // where closing just the first few would miss it.
  int high = ::dup2(leaky[0], 200);
  ASSERT_EQ(high, 200);
  int cloexec = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(cloexec, 0);

  // The mode is varied for input and standard error; standard output is piped each time, because
  // the listing comes back through it.
  for (Stdio mode : {Stdio::inherit, Stdio::null, Stdio::pipe}) {
    SpawnOptions options;
    options.in = mode;
    options.out = Stdio::pipe;
    options.err = mode;
    auto child = Child::spawn({"/bin/ls", "/proc/self/fd"}, std::move(options));
    ASSERT_TRUE(child) << child.error();
    // Reading stops when the child closes its output, so the wait after it only collects the
    // status.
    auto listing = child->take_stdout()->read_all();
    ASSERT_TRUE(listing);
    ASSERT_TRUE(child->wait()->success());
    std::set<int> fds;
    for (const auto& line : lines_of(*listing)) fds.insert(std::stoi(line));
    // 0-2 and the folder that ls itself opened to list it.
    for (int fd : fds) EXPECT_LE(fd, 3) << "descriptor " << fd << " leaked into the child (mode " << int(mode) << ")";
    // All three must be open in each mode. A closed one would be given to the next file the child
    // opens, and that file would then receive its ordinary output.
    EXPECT_TRUE(fds.contains(0) && fds.contains(1) && fds.contains(2)) << *listing;
  }
  ::close(leaky[0]);
  ::close(leaky[1]);
  ::close(high);
  ::close(cloexec);
}

TEST(Process, EnvironmentIsOursWithTheChangesApplied) {
  ::setenv("KESTRO_TEST_KEPT", "kept", 1);
  ::setenv("KESTRO_TEST_PROXY", "http://proxy.invalid:3128", 1);
  ::setenv("KESTRO_TEST_REPLACED", "old", 1);

  struct Case {
    const char* name;
    Environment env;
    std::set<std::string> present;  // "NAME=value" lines the child must see
    std::set<std::string> absent;   // names it must not see
  };
  std::vector<Case> cases;
  cases.push_back(
      {"unchanged", Environment(), {"KESTRO_TEST_KEPT=kept", "KESTRO_TEST_PROXY=http://proxy.invalid:3128"}, {}});
  cases.push_back(
      {"set, override, remove, empty",
       Environment()
           .set("KESTRO_TEST_NEW", "a b \"c\"")
           .set("KESTRO_TEST_REPLACED", "new")
           .remove("KESTRO_TEST_PROXY")
           .set("KESTRO_TEST_EMPTY", ""),
       {"KESTRO_TEST_KEPT=kept", "KESTRO_TEST_NEW=a b \"c\"", "KESTRO_TEST_REPLACED=new", "KESTRO_TEST_EMPTY="},
       {"KESTRO_TEST_PROXY"}});
  // Changes apply in the order of the calls: X is set and then removed, so it is absent; Y is set
  // twice and ends as 2.
  cases.push_back({"later change wins",
                   Environment()
                       .set("KESTRO_TEST_X", "1")
                       .remove("KESTRO_TEST_X")
                       .set("KESTRO_TEST_Y", "1")
                       .set("KESTRO_TEST_Y", "2"),
                   {"KESTRO_TEST_Y=2"},
                   {"KESTRO_TEST_X"}});
  // exactly() starts from the given list and not from our environment, but later changes still
  // apply to it: two entries plus one make the three lines counted below.
  cases.push_back({"complete replacement",
                   Environment::exactly({{"ONLY", "this"}, {"PATH", "/usr/bin:/bin"}}).set("ADDED", "too"),
                   {"ONLY=this", "ADDED=too", "PATH=/usr/bin:/bin"},
                   {"KESTRO_TEST_KEPT", "HOME"}});

  for (auto& c : cases) {
    CaptureOptions options;
    options.env = std::move(c.env);
    auto run = run_and_capture({"/usr/bin/env"}, std::move(options));
    ASSERT_TRUE(run) << c.name << ": " << run.error();
    std::set<std::string> seen_lines;
    std::set<std::string> seen_names;
    for (const auto& line : lines_of(run->out)) {
      seen_lines.insert(line);
      // Names are kept apart from whole lines, so that a variable can be shown to be absent
      // whatever its value would be.
      seen_names.insert(line.substr(0, line.find('=')));
    }
    for (const auto& p : c.present) EXPECT_TRUE(seen_lines.contains(p)) << c.name << ": missing " << p;
    for (const auto& a : c.absent) EXPECT_FALSE(seen_names.contains(a)) << c.name << ": should not see " << a;
    if (std::string(c.name) == "complete replacement") {
      // Looking for single names could overlook an extra variable, so the total is checked as
      // well.
      EXPECT_EQ(seen_lines.size(), 3u) << run->out;
    }
  }
  ::unsetenv("KESTRO_TEST_KEPT");
  ::unsetenv("KESTRO_TEST_PROXY");
  ::unsetenv("KESTRO_TEST_REPLACED");
}

TEST(Process, SignalMaskAndSigpipeStartAtTheirDefaults) {
  struct sigaction old_pipe {};
  ::sigaction(SIGPIPE, nullptr, &old_pipe);
  // Puts this process into the state that must not be passed on. exec resets signal handlers but
  // keeps ignored signals and the blocked mask, so a child starts with defaults only if the spawn
  // restores them.
  ignore_sigpipe();
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  auto run = run_and_capture({"/bin/cat", "/proc/self/status"});
  // And the behaviour that matters: in a pipeline of the child's own, a
  // writer whose reader went away dies quietly of SIGPIPE. With SIGPIPE
  // still ignored the shell could not restore it, and `yes` would complain
  // about EPIPE on standard error.
  auto pipeline = run_and_capture({"/bin/sh", "-c", "yes | head -n 1 >/dev/null"});

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  // Read before the old action is put back, to see whether spawning changed our own setting.
  struct sigaction now_pipe {};
  ::sigaction(SIGPIPE, nullptr, &now_pipe);
  EXPECT_EQ(now_pipe.sa_handler, SIG_IGN) << "ignore_sigpipe() must leave SIGPIPE ignored here";
  ::sigaction(SIGPIPE, &old_pipe, nullptr);

  // Checks come after the restoring, because a failed ASSERT returns at once and would leave the
  // mask changed for later tests.
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(status_field(run->out, "SigBlk"), "0000000000000000");
  unsigned long long ignored = std::stoull(status_field(run->out, "SigIgn"), nullptr, 16);
  // Signal n is bit n-1 of the mask. SIGPIPE is 13 on Linux, so this tests 1 << 12, or 0x1000.
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << "SIGPIPE still ignored in the child";
  ASSERT_TRUE(pipeline) << pipeline.error();
  EXPECT_TRUE(pipeline->status.success());
  EXPECT_EQ(pipeline->err, "");
}

TEST(Process, WorkingFolderAndRelativeProgram) {
  TempDir tmp;
  // pwd -P prints the path with links resolved, so a temporary folder reached through a link would
  // otherwise not compare equal.
  const auto where = std::filesystem::canonical(tmp.path());
  const auto script = where / "where.sh";
  std::ofstream(script) << "#!/bin/sh\npwd -P\n";
  ::chmod(script.c_str(), 0755);
  // A path relative to our own folder, not to the child's.
  const auto relative = std::filesystem::relative(script, std::filesystem::current_path());
  // A program name without a slash would be searched in PATH, and the test would no longer be
  // about relative paths.
  ASSERT_NE(relative.string().find('/'), std::string::npos);

  CaptureOptions options;
  // Seen from "/" the relative path would in general lead elsewhere. The output "/" therefore
  // shows both that the script was found from our folder and that it ran in the child's.
  options.cwd = "/";
  auto run = run_and_capture({relative.string()}, std::move(options));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "/\n");

  CaptureOptions in_tmp;
  in_tmp.cwd = where;
  run = run_and_capture({"/bin/pwd", "-P"}, std::move(in_tmp));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, where.string() + "\n");
}

TEST(Process, ArgumentsArriveUnsplitAndUnquoted) {
  // printf repeats its format for the remaining arguments, so six arguments give six bracketed
  // lines and an empty or split one would be visible. The backslash and n reach printf as two
  // characters, and it makes the line feed itself.
  const Argv args = {"/usr/bin/printf", "[%s]\\n", "", "two words", "\"quoted\"", "$HOME", "*", "a;b|c"};
  auto run = run_and_capture(args);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "[]\n[two words]\n[\"quoted\"]\n[$HOME]\n[*]\n[a;b|c]\n");
}

TEST(Process, DetachedChildrenGetTheirOwnGroupOrSession) {
  const std::string our_pgrp = std::to_string(::getpgrp());
  const std::string our_session = std::to_string(::getsid(0));
  struct Case {
    const char* name;
    Detach detach;
    bool own_group;
    bool own_session;
  };
  // A new session brings a new group with it, so the last case expects both numbers to be the
  // child's own.
  const Case cases[] = {
      {"none", Detach::none, false, false},
      {"process group", Detach::process_group, true, false},
      {"session", Detach::session, true, true},
  };
  for (const auto& c : cases) {
    SpawnOptions options;
    options.out = Stdio::pipe;
    options.detach = c.detach;
    auto child = Child::spawn({"/bin/cat", "/proc/self/stat"}, std::move(options));
    ASSERT_TRUE(child) << c.name << ": " << child.error();
    const std::string pid = std::to_string(child->pid());
    auto stat = child->take_stdout()->read_all();
    ASSERT_TRUE(stat) << c.name;
    ASSERT_TRUE(child->wait()->success()) << c.name;
    // Counted after the command name, index 2 is the process group and index 3 the session. A
    // leader's group or session has the number of its pid.
    auto f = stat_fields(*stat);
    ASSERT_GE(f.size(), 4u) << c.name;
    EXPECT_EQ(f[2], c.own_group ? pid : our_pgrp) << c.name << ": process group";
    EXPECT_EQ(f[3], c.own_session ? pid : our_session) << c.name << ": session";
  }
}

TEST(Process, CaptureMovesLargeStreamsBothWays) {
  std::string input;
  // Numbered lines make a lost, repeated or reordered block visible, which a run of one letter
  // would not.
  for (int i = 0; input.size() < 3'000'000; ++i) input += "line " + std::to_string(i) + "\n";
  CaptureOptions options;
  options.input = input;
  // Much more than a pipe holds, on standard error first: a runner that read
  // the streams one after the other, or wrote all input before reading,
  // would stall here.
  auto run =
      run_and_capture({"/bin/sh", "-c", "head -c 2000000 /dev/zero | tr '\\0' e >&2; cat; exit 7"}, std::move(options));
  ASSERT_TRUE(run) << run.error();
  // A non-zero exit is not a failed run: the result holds a value, and the code is found in its
  // status.
  EXPECT_EQ(run->status.code, 7);
  EXPECT_EQ(run->err.size(), 2'000'000u);
  EXPECT_EQ(run->err.find_first_not_of('e'), std::string::npos);
  // Compared inside EXPECT_TRUE, so that a failure prints a size and not two texts of three
  // million bytes.
  EXPECT_TRUE(run->out == input) << "output of " << run->out.size() << " bytes differs from the input";
}

TEST(Process, CaptureEndsAtItsLimitWithTheWholeGroupAndKeepsWhatItMay) {
  // The grandchild holds the output open: only a kill of the group ends the run.
  auto run = run_and_capture({"/bin/sh", "-c", "head -c 100000 /dev/zero; sleep 600 & sleep 600"},
                             {.detach = Detach::process_group, .limit = std::chrono::milliseconds(2000), .keep = 1000});
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->timed_out);
  // The status is that of the shell that was started directly; the background sleep belongs to the
  // same group and ends with it.
  EXPECT_EQ(run->status.signal, SIGKILL);
  // Of the 100,000 bytes written, `keep` lets 1,000 stay in the result. Having output to return
  // does not turn a run that hit its limit into an error.
  EXPECT_EQ(run->out.size(), 1000u);

  // A limit that is not reached changes nothing: the run returns when the child ends and is not
  // marked as timed out.
  auto quick = run_and_capture({"/bin/sh", "-c", "echo done"}, {.limit = std::chrono::milliseconds(60'000)});
  ASSERT_TRUE(quick) << quick.error();
  EXPECT_FALSE(quick->timed_out);
  EXPECT_EQ(quick->out, "done\n");
}

TEST(Process, ChildThatIgnoresItsInputIsNoError) {
  CaptureOptions options;
  // Ten million bytes do not fit into a pipe and echo does not read them, so the writing side
  // meets a closed pipe. Not reading is the child's own choice and leaves the run successful.
  options.input = std::string(10'000'000, 'x');
  auto run = run_and_capture({"/bin/sh", "-c", "echo done"}, std::move(options));
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(run->out, "done\n");
}

TEST(Process, PipedStdinReachesTheChildAndClosingEndsIt) {
  SpawnOptions options;
  options.in = Stdio::pipe;
  options.out = Stdio::pipe;
  auto child = Child::spawn({"/bin/cat"}, std::move(options));
  ASSERT_TRUE(child) << child.error();
  auto in = child->take_stdin();
  ASSERT_TRUE(in);
  EXPECT_FALSE(child->take_stdin()) << "an end can be taken once";
  EXPECT_FALSE(child->take_stderr()) << "standard error was not piped";
  // Five bytes fit into the pipes, so writing them all before the first read cannot block. They
  // also show that empty lines are not swallowed.
  ASSERT_TRUE(in->write_all("\n\n\n\n\n"));
  // cat ends at the end of its input. With this end still open, read_all below would wait for
  // ever.
  in->close();
  auto out = child->take_stdout()->read_all();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "\n\n\n\n\n");
  EXPECT_TRUE(child->wait()->success());
}

TEST(Process, WaitWithLimitThenKill) {
  auto child = Child::spawn({"/bin/sleep", "1000"});
  ASSERT_TRUE(child) << child.error();
  auto early = child->wait_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(early) << early.error();
  // Two layers are tested: the result tells whether waiting worked, and the optional inside it
  // whether the child has ended. Running out of time is an empty optional and not an error.
  EXPECT_FALSE(*early) << "sleep 1000 cannot have ended";
  auto polled = child->try_wait();
  ASSERT_TRUE(polled);
  EXPECT_FALSE(*polled);

  ASSERT_TRUE(child->kill());
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_FALSE(status->code);
  // Killing an ended child is no error and signals nobody.
  EXPECT_TRUE(child->kill());
  // A limit of zero is enough here, as the status was already collected by wait().
  auto late = child->wait_for(std::chrono::milliseconds(0));
  ASSERT_TRUE(late);
  ASSERT_TRUE(*late);
  EXPECT_EQ(**late, *status);
}

TEST(Process, KillFromAnotherThreadEndsABlockedWait) {
  auto child = Child::spawn({"/bin/sleep", "1000"});
  ASSERT_TRUE(child) << child.error();
  // kill() is called on the same Child while wait() may be blocked in it, so waiting must not shut
  // out other calls. If the kill comes first, wait() simply finds the child ended; both orders
  // give SIGTERM.
  std::thread killer([&] { EXPECT_TRUE(child->kill(SIGTERM)); });
  auto status = child->wait();
  killer.join();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->signal, SIGTERM);
}

// For children whose handle is gone, so that no wait() can be asked. Looks again every 2 ms and
// has no time limit of its own.
void wait_until_gone(pid_t pid) {
  // /proc/<pid> disappears only once the child has been reaped.
  const auto path = "/proc/" + std::to_string(pid);
  while (std::filesystem::exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TEST(Process, ReleasedChildrenKeepRunningAndAreReaped) {
  pid_t quick = 0;
  {
    // The handle goes out of scope without a wait; only the number is carried out of the block.
    auto child = Child::spawn({"/bin/true"});
    ASSERT_TRUE(child) << child.error();
    quick = child->pid();
  }
  wait_until_gone(quick);  // a zombie would keep its /proc entry

  pid_t lasting = 0;
  {
    auto child = Child::spawn({"/bin/sleep", "1000"});
    ASSERT_TRUE(child) << child.error();
    lasting = child->pid();
  }
  std::string stat = read_text("/proc/" + std::to_string(lasting) + "/stat");
  ASSERT_FALSE(stat.empty()) << "releasing the handle ended the child";
  // An ended but unreaped child still has a readable stat file, so text alone does not prove that
  // it runs; state Z would give it away.
  EXPECT_NE(stat_fields(stat)[0], "Z");
  // Sent by number, as no handle is left. The number cannot have passed to another process as long
  // as this child has not been reaped.
  ASSERT_EQ(::kill(lasting, SIGKILL), 0);
  wait_until_gone(lasting);

  // Moving a handle does not release the child twice.
  auto first = Child::spawn({"/bin/sleep", "1000"});
  ASSERT_TRUE(first);
  // From here on only `moved` stands for the child. Both handles are destroyed at the end of the
  // test, and `first` must then leave the child alone.
  Child moved = std::move(*first);
  ASSERT_TRUE(moved.kill());
  EXPECT_EQ(moved.wait()->signal, SIGKILL);
}

}  // namespace
}  // namespace kestro::platform
