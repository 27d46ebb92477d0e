// The application core's pauses, shortened for the life of one test
// application. The application's run-time threads read them until it has
// gone (a window's reveal may start after the loop has stopped), so the
// defaults come back only then: declare it before the application it serves.
#pragma once

#include "app/app_timings.hpp"

namespace kestro::testing {

class ShortTimings {
 public:
  explicit ShortTimings(app::Timings shortened) { app::timings() = shortened; }
  ~ShortTimings() { app::timings() = {}; }
  ShortTimings(const ShortTimings&) = delete;
  ShortTimings& operator=(const ShortTimings&) = delete;
};

}  // namespace kestro::testing
