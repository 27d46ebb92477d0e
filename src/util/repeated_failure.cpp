/*
 * Counts failures in a row; failed() and succeeded() share that count and return a report only
 * when a line is due.
 */
#include "util/repeated_failure.hpp"

#include <utility>

namespace kestro::util {

std::optional<RepeatedFailure::Report> RepeatedFailure::failed(Clock::time_point now) {
  if (count_++ == 0) {
    last_told_ = now;
    return Report{Kind::first, count_};
  }
  // The max test comes first: such an interval never repeats a report.
  if (interval_ == Clock::duration::max() || now - last_told_ < interval_) return std::nullopt;
  last_told_ = now;
  return Report{Kind::still, count_};
}

std::optional<RepeatedFailure::Report> RepeatedFailure::succeeded() {
  if (count_ == 0) return std::nullopt;
  return Report{Kind::over, std::exchange(count_, 0)};
}

}  // namespace kestro::util
