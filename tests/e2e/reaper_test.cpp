// The subreaper the end-to-end runners run under: whatever a run started is
// gone when it returns, however it was started, and the run's status is kept.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/forked_listener.hpp"
#include "platform/process.hpp"
#include "util/file_io.hpp"

namespace {

using kestro::platform::Child;
using kestro::platform::SpawnOptions;
using kestro::platform::Stdio;

struct TempFile {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("kestro-reaper-" + std::to_string(::getpid()) + ".pids");
  ~TempFile() { std::filesystem::remove(path); }
};

std::vector<pid_t> pids_in(const std::filesystem::path& file) {
  std::vector<pid_t> pids;
  auto text = kestro::util::read_file(file);
  if (!text) return pids;
  std::istringstream in(*text);
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

}  // namespace

// A runner that ends at once and leaves behind: a process in a session of
// its own, an orphan of a subshell that ended, and one that ignores SIGTERM
// (only SIGKILL ends it). Each records its id; none runs after the reaper
// returned, and the runner's exit status is the reaper's.
TEST(Reaper, EndsWhateverTheRunLeftRunningAndKeepsItsStatus) {
  TempFile pids;
  const std::string script =
      "setsid sleep 600 & echo $! >> \"$1\"\n"
      "( sleep 600 & echo $! >> \"$1\" )\n"
      "sh -c 'trap \"\" TERM; echo $$ >> \"$1\"; exec sleep 600' ignoring \"$1\" &\n"
      "while [ \"$(cat \"$1\" 2>/dev/null | wc -l)\" -lt 3 ]; do sleep 0.05; done\n"
      "exit 3\n";
  SpawnOptions options;
  options.err = Stdio::pipe;
  auto reaper = Child::spawn({KESTRO_E2E_REAPER, "--grace-ms", "500", "sh", "-c", script, "run", pids.path.string()},
                             std::move(options));
  ASSERT_TRUE(reaper) << reaper.error();
  auto said = reaper->take_stderr()->read_all();
  auto status = reaper->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 3);

  const auto left = pids_in(pids.path);
  ASSERT_EQ(left.size(), 3u);
  for (pid_t pid : left) EXPECT_TRUE(kestro::test::process_ended(pid)) << pid;
  ASSERT_TRUE(said);
  EXPECT_NE(said->find("the run left 3 process(es) running, ended now:"), std::string::npos) << *said;
}

// A run that leaves nothing says nothing, and a signal ending it shows in the status.
TEST(Reaper, AQuietRunStaysQuiet) {
  struct Case {
    const char* script;
    int code;
  };
  for (const Case& c : {Case{"exit 0", 0}, Case{"kill -TERM $$", 128 + SIGTERM}}) {
    SpawnOptions options;
    options.err = Stdio::pipe;
    auto reaper = Child::spawn({KESTRO_E2E_REAPER, "sh", "-c", c.script}, std::move(options));
    ASSERT_TRUE(reaper) << reaper.error();
    auto said = reaper->take_stderr()->read_all();
    auto status = reaper->wait();
    ASSERT_TRUE(status) << c.script;
    EXPECT_EQ(status->code, c.code) << c.script;
    EXPECT_EQ(said.value_or("?"), "") << c.script;
  }
}
