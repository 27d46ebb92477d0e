// Wall-clock figures of the zoduz benchmarks: one run timed, several runs
// summed up. Megabytes are decimal (10^6 bytes), as in the start-up's own
// progress texts.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace kestro::bench {

using Seconds = std::chrono::duration<double>;

template <class Work>
Seconds time_once(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::steady_clock::now() - start;
}

// The middle run; with an even count, the mean of the two middle ones.
inline Seconds median_of(std::vector<Seconds> runs) {
  std::sort(runs.begin(), runs.end());
  const std::size_t n = runs.size();
  if (n == 0) return Seconds{0};
  return n % 2 == 1 ? runs[n / 2] : (runs[n / 2 - 1] + runs[n / 2]) / 2;
}

inline double megabytes_per_second(std::uint64_t bytes, Seconds time) {
  return time.count() > 0 ? static_cast<double>(bytes) / 1e6 / time.count() : 0;
}

}  // namespace kestro::bench
