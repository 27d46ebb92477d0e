// A failure that may repeat many times in a row, such as an accept without a
// free descriptor: the first is told at once, then at most one line per
// interval with the count so far, and one line when it stops. A lasting
// shortage then costs a few lines, and what explained it stays in the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kestro::util {

class RepeatedFailure {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Kind { first, still, over };
  // A line to write: which one, and the failures in a row so far (for
  // `over`, all of them).
  struct Report {
    Kind kind;
    std::uint64_t count;
  };

  explicit RepeatedFailure(Clock::duration interval) : interval_(interval) {}
  // Tells the first failure of a run and its end only: for failures that
  // come no faster than something asks again.
  RepeatedFailure() : interval_(Clock::duration::max()) {}

  // One more failure at `now`: a report when a line is due.
  std::optional<Report> failed(Clock::time_point now = Clock::now());
  // A success: a report when failures came before it.
  std::optional<Report> succeeded();

 private:
  Clock::duration interval_;
  std::uint64_t count_ = 0;
  Clock::time_point last_told_{};
};

}  // namespace kestro::util
