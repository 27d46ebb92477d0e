/*
 * Keeps a running byte count and turns it into a whole percentage, handing a value back just when
 * it differs from the one before.
 */
#include "updates/download_progress.hpp"

#include <limits>

namespace kestro::updates {

std::optional<std::uint32_t> DownloadProgress::add(std::uint64_t piece, std::optional<std::uint64_t> total) {
  downloaded_ += piece;
  const double divisor = total ? static_cast<double>(*total) : 1.0;
  const double percent = static_cast<double>(downloaded_) / divisor * 100.0;
  constexpr double ceiling = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t value = 0;
  // A total of 0 with bytes counted divides to infinity and lands here.
  if (percent >= ceiling) value = std::numeric_limits<std::uint32_t>::max();
  else if (percent > 0) value = static_cast<std::uint32_t>(percent);  // also false for NaN
  if (value == last_) return std::nullopt;
  last_ = value;
  return value;
}

}  // namespace kestro::updates
