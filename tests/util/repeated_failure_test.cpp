#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "util/repeated_failure.hpp"

using kestro::util::RepeatedFailure;
using namespace std::chrono_literals;

namespace {

// What a run of calls tells, as "first 1", "still 7", "over 9", in order.
// An event is a failure at a time (seconds from the start), or a success.
struct Event {
  bool failed;
  int at_seconds = 0;
};

std::vector<std::string> told(const std::vector<Event>& events, RepeatedFailure failures = RepeatedFailure(10s)) {
  const auto start = RepeatedFailure::Clock::time_point{} + 1h;
  std::vector<std::string> out;
  for (const auto& e : events) {
    auto report = e.failed ? failures.failed(start + std::chrono::seconds(e.at_seconds)) : failures.succeeded();
    if (!report) continue;
    const char* kind = report->kind == RepeatedFailure::Kind::first   ? "first "
                       : report->kind == RepeatedFailure::Kind::still ? "still "
                                                                      : "over ";
    out.push_back(kind + std::to_string(report->count));
  }
  return out;
}

}  // namespace

// The first failure of a run is told at once, then at most one line per
// interval with the count so far, and the end of the run with its count; a
// new run starts afresh.
TEST(RepeatedFailure, TellsTheFirstThenTheCountNowAndThenAndTheEnd) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<std::string> told;
  };
  const Case cases[] = {
      {"success alone", {{false}}, {}},
      {"one failure", {{true, 0}, {false}}, {"first 1", "over 1"}},
      {"many within an interval", {{true, 0}, {true, 1}, {true, 5}, {true, 9}, {false}}, {"first 1", "over 4"}},
      {"a lasting run",
       {{true, 0}, {true, 3}, {true, 10}, {true, 12}, {true, 19}, {true, 20}, {false}},
       {"first 1", "still 3", "still 6", "over 6"}},
      {"a run after a success starts afresh",
       {{true, 0}, {true, 1}, {false}, {true, 2}, {true, 3}, {false}, {false}},
       {"first 1", "over 2", "first 1", "over 2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(told(c.events), c.told) << c.name;
}

// Without an interval a run tells its first failure and its end, however long it lasts.
TEST(RepeatedFailure, WithoutAnIntervalTellsOnlyTheFirstAndTheEnd) {
  EXPECT_EQ(told({{true, 0}, {true, 10}, {true, 3600}, {false}, {true, 7200}}, RepeatedFailure()),
            (std::vector<std::string>{"first 1", "over 3", "first 1"}));
}
