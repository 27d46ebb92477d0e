#include "platform/child_reaper.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestro::platform {
namespace {

// Forks a process that runs `before_exec` (async-signal-safe code only), then
// execs into the probe, which expects the reaper to take `expected` inherited
// children and then waits until none is left. Answers the probe's exit code
// (0: no child left; 2: the reaper took another number; 3: children left).
int probe_exit(const char* expected, bool (*before_exec)()) {
  pid_t parent = ::fork();
  if (parent < 0) return -1;
  if (parent == 0) {
    if (!before_exec()) ::_exit(70);
    const char* args[] = {KESTRO_INHERITED_CHILDREN_PROBE, expected, nullptr};
    ::execv(args[0], const_cast<char**>(args));
    ::_exit(73);
  }
  int status = 0;
  if (::waitpid(parent, &status, 0) != parent || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Two children, as a restart in place leaves the web helpers: one ended
// before the exec (a zombie already), one that ends because the exec closes
// the pipe it reads, as the helpers end once the exec has closed their
// connections.
bool start_two_children() {
  int link[2];
  if (::pipe2(link, O_CLOEXEC) != 0) return false;
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  pid_t reading = ::fork();
  if (reading == 0) {
    ::close(link[1]);
    char byte;
    while (::read(link[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  if (ended < 0 || reading < 0) return false;
  // The first child is surely a zombie before the exec.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT) == 0;
}

TEST(ChildReaper, AnExecedImageReapsTheChildrenItInherited) {
  EXPECT_EQ(probe_exit("2", start_two_children), 0);
}

TEST(ChildReaper, AStartWithoutChildrenTakesNone) {
  EXPECT_EQ(probe_exit("0", [] { return true; }), 0);
}

}  // namespace
}  // namespace kestro::platform
