// Runs one end-to-end runner and ends every process it started, however it
// was started: the runner's own children, and what outlived them (the
// application that an update relaunched in a session of its own, a helper
// that a restart left behind). As the child subreaper, this program becomes
// the parent of each orphan of its tree, so none escapes to init; once the
// runner has ended, whatever of the tree still runs gets SIGTERM, and SIGKILL
// after a grace period.
//
//   kestro_e2e_reaper [--grace-ms N] command [arguments...]
//
// Exits with the command's status (128 + the signal when a signal ended it)
// and names on standard error each process it had to end.
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/proc_processes.hpp"
#include "util/file_io.hpp"

extern char** environ;

namespace {

volatile sig_atomic_t runner_pid = 0;

// A signal meant for the run (Ctrl-C, the caller's time limit) goes to the
// runner, which ends its own way; the sweep follows as usual.
void forward(int signal) {
  if (runner_pid > 0) ::kill(runner_pid, signal);
}

// A process's state letter, from /proc; 0 when it is gone.
char state_of(pid_t pid) {
  auto stat = kestro::util::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() ? (*stat)[close + 2] : 0;
}

std::string name_of(pid_t pid) {
  auto comm = kestro::util::read_file("/proc/" + std::to_string(pid) + "/comm");
  if (!comm) return "?";
  while (!comm->empty() && comm->back() == '\n') comm->pop_back();
  return *comm;
}

// The processes of our tree that still run (zombies have ended already).
std::vector<pid_t> running_descendants() {
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::uint32_t pid = 0;
    auto [ptr, parse] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parse != std::errc() || ptr != name.data() + name.size() || pid == self) continue;
    if (!kestro::platform::descends_from(pid, self)) continue;
    const char state = state_of(static_cast<pid_t>(pid));
    if (state != 0 && state != 'Z') out.push_back(static_cast<pid_t>(pid));
  }
  return out;
}

void reap_ended() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Ends what is left of the tree: SIGTERM, then SIGKILL for what outlives
// the grace period. Every orphan is ours to reap on the way.
void sweep(std::chrono::milliseconds grace) {
  using clock = std::chrono::steady_clock;
  reap_ended();
  auto left = running_descendants();
  if (left.empty()) return;
  std::string named;
  for (pid_t pid : left) named += " " + std::to_string(pid) + " (" + name_of(pid) + ")";
  std::fprintf(stderr, "# the run left %zu process(es) running, ended now:%s\n", left.size(), named.c_str());
  for (pid_t pid : left) ::kill(pid, SIGTERM);
  const auto deadline = clock::now() + grace;
  while (!left.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reap_ended();
    left = running_descendants();
    if (clock::now() >= deadline) {
      for (pid_t pid : left) ::kill(pid, SIGKILL);
    }
    // SIGKILL ends a process at once unless it is stuck in the kernel.
    if (!left.empty() && clock::now() >= deadline + grace) {
      std::fprintf(stderr, "# %zu process(es) of the run could not be ended\n", left.size());
      break;
    }
  }
  reap_ended();
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::milliseconds grace{5000};
  int first = 1;
  if (argc > 2 && std::string_view(argv[1]) == "--grace-ms") {
    grace = std::chrono::milliseconds(std::atol(argv[2]));
    first = 3;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: %s [--grace-ms N] command [arguments...]\n", argv[0]);
    return 2;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "%s: cannot become the subreaper: %s\n", argv[0], std::strerror(errno));
    return 2;
  }
  struct sigaction action{};
  action.sa_handler = forward;
  ::sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);

  pid_t pid = 0;
  if (int rc = ::posix_spawnp(&pid, argv[first], nullptr, nullptr, argv + first, environ); rc != 0) {
    std::fprintf(stderr, "%s: cannot start %s: %s\n", argv[0], argv[first], std::strerror(rc));
    return 127;
  }
  runner_pid = pid;

  // Orphans that end while the runner runs are reaped as they come.
  int status = 0;
  for (;;) {
    int st = 0;
    const pid_t ended = ::waitpid(-1, &st, 0);
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) break;
    if (ended == pid) {
      status = st;
      break;
    }
  }
  runner_pid = 0;
  sweep(grace);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}
