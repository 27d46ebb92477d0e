/*
 * Prints one benchmark's results to standard output as an aligned table, one line per contender. A
 * row that ran is reduced to the median and the extremes of its times, and its ratio is taken
 * against the median of the row picked as reference. With a byte count the table compares speeds,
 * without one it compares times.
 */
#include "figure_table.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace kestro::bench {

double load_average() {
  std::ifstream file("/proc/loadavg");
  double load = 0;
  file >> load;
  return load;
}

void print_table(const std::string& title, const std::vector<Contender>& rows, std::size_t reference,
                 std::optional<std::uint64_t> bytes) {
  std::printf("%s\n", title.c_str());
  std::size_t width = 10;
  for (const auto& row : rows) width = std::max(width, row.what.size());
  const char* ratio_heading = bytes ? "speed ratio" : "time ratio";
  std::printf("  %-*s  %10s  %17s  %9s  %-16s  %s\n", static_cast<int>(width), "", "median s", "min..max s",
              bytes ? "MB/s" : "", ratio_heading, "load min..max");

  // at() throws when `reference` is no index of `rows`, so an empty table is refused here too.
  const Contender& base = rows.at(reference);
  // 0 when the reference could not run: the other rows then show no ratio.
  const double base_seconds = base.measured() ? median_of(base.runs).count() : 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Contender& row = rows[i];
    // Past this check `runs` holds at least one entry, which the median and the dereferenced
    // minimum and maximum below rely on.
    if (!row.measured()) {
      std::printf("  %-*s  not measured: %s\n", static_cast<int>(width), row.what.c_str(),
                  row.failure.empty() ? "no run" : row.failure.c_str());
      continue;
    }
    const Seconds median = median_of(row.runs);
    const auto [low, high] = std::minmax_element(row.runs.begin(), row.runs.end());
    char speed[32] = "";
    if (bytes && row.moves_the_bytes)
      std::snprintf(speed, sizeof speed, "%9.1f", megabytes_per_second(*bytes, median));
    // Stays "n/a" when the reference has no median to divide by.
    char ratio[48] = "n/a";
    if (!row.moves_the_bytes) {
      std::snprintf(ratio, sizeof ratio, "-");
    } else if (i == reference) {
      std::snprintf(ratio, sizeof ratio, "1.00 (reference)");
    } else if (base_seconds > 0 && median.count() > 0) {
      // With a reference median of 2 s and a row median of 1 s this gives 2.00 as speed ratio, but
      // 0.50 as time ratio.
      const double value = bytes ? base_seconds / median.count() : median.count() / base_seconds;
      std::snprintf(ratio, sizeof ratio, "%.2f", value);
    }
    const auto [light, heavy] = std::minmax_element(row.loads.begin(), row.loads.end());
    std::printf("  %-*s  %10.3f  %8.3f..%-8.3f  %9s  %-16s  %.1f..%.1f\n", static_cast<int>(width), row.what.c_str(),
                median.count(), low->count(), high->count(), speed, ratio, *light, *heavy);
  }
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace kestro::bench
