// The small table each zoduz benchmark prints: one row per contender, the
// median of its rounds, and its ratio against the reference row measured in
// the same run. A contender that could not run shows why instead of a figure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench_timing.hpp"

namespace kestro::bench {

// The one-minute load average (0 when it cannot be read), shown beside each
// figure: a run on a busy machine says less.
double load_average();

struct Contender {
  std::string what;
  std::vector<Seconds> runs;
  std::string failure;  // set: no figure, this text instead
  bool moves_the_bytes = true;  // false: a part of the work, shown without MB/s or ratio
  std::vector<double> loads;  // the one-minute load average after each run

  void add(Seconds run) {
    runs.push_back(run);
    loads.push_back(load_average());
  }
  bool measured() const { return failure.empty() && !runs.empty(); }
};

// With `bytes`, rows show MB/s and the ratio of speeds (ours ÷ reference:
// above 1 is faster); without, the ratio of times (above 1 is slower).
void print_table(const std::string& title, const std::vector<Contender>& rows, std::size_t reference,
                 std::optional<std::uint64_t> bytes);

}  // namespace kestro::bench
