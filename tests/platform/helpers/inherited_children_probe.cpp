// The image a process execs into in the child reaper's test: it hands its
// inherited children to the reaper as the application does at start-up, then
// waits until it has no child left, neither running nor ended and unreaped.
//
//   kestro_inherited_children_probe <children expected>
//
// Exits 0 once it has no child; 2 when the reaper took another number of
// children than expected; 3 when children are still there after the limit
// (a guard against a hang, not a speed requirement).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/child_reaper.hpp"
#include "util/file_io.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  const std::size_t expected = std::strtoul(argv[1], nullptr, 10);
  const std::size_t taken = kestro::platform::reap_inherited_children();
  if (taken != expected) {
    std::fprintf(stderr, "the reaper took %zu children, %zu expected\n", taken, expected);
    return 2;
  }
  const std::string children = "/proc/self/task/" + std::to_string(::getpid()) + "/children";
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto listed = kestro::util::read_file(children);
    if (listed && listed->find_first_not_of(" \n") == std::string::npos) return 0;
    if (std::chrono::steady_clock::now() > limit) {
      std::fprintf(stderr, "children left: %s\n", listed ? listed->c_str() : "?");
      return 3;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
