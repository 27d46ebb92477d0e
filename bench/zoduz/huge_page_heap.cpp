/*
 * Replaces the running process with a fresh copy of itself, because glibc reads GLIBC_TUNABLES
 * only while a process starts.
 */
#include "huge_page_heap.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kestro::bench {

void restart_with_huge_page_heap(char** argv) {
  constexpr const char* tunable = "glibc.malloc.hugetlb=1";
  const char* current = std::getenv("GLIBC_TUNABLES");
  std::string tunables = current ? current : "";
  // Also ends the cycle: the restarted program finds the name here and carries on.
  if (tunables.find("glibc.malloc.hugetlb") != std::string::npos) return;
  // Tunables already set are kept, joined by a colon.
  tunables = tunables.empty() ? tunable : tunables + ":" + tunable;
  ::setenv("GLIBC_TUNABLES", tunables.c_str(), 1);
  ::execv("/proc/self/exe", argv);
  std::fprintf(stderr, "note: could not restart with %s; the fake server's copies weigh on the figures\n", tunable);
}

}  // namespace kestro::bench
