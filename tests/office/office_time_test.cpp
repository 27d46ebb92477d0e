/*
 * Checks two texts made from the office state: the time stamp of a clock value and the JSON forms
 * of a state record. The stamp cases first put the process in a named zone, since the expected
 * text depends on the local offset. That zone is process-wide, so each case gives it back before
 * the next one sets its own.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "core/office_state.hpp"
#include "office/office_state_json.hpp"

namespace kestro::office {
namespace {

// Sets the process's time zone for the life of the object.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned. An unset TZ leaves the optional empty, so the destructor unsets it again instead
    // of setting an empty text.
    if (const char* old = ::getenv("TZ")) previous_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> previous_;
};

util::SystemTime at(std::int64_t seconds, std::int64_t nanos) {
  return util::SystemTime(std::chrono::duration_cast<util::SystemTime::duration>(std::chrono::seconds(seconds) +
                                                                                 std::chrono::nanoseconds(nanos)));
}

TEST(OfficeTimeStamp, ShortestExactFractionAndTheLocalOffset) {
  constexpr std::int64_t morning = 1740792605;  // 2025-03-01 01:30:05 UTC
  struct Case {
    const char* name;
    const char* tz;
    std::int64_t nanos;
    std::string expected;
  };
  // POSIX zone texts count westward: CST-8 is east (+08:00) and EST5 is west (-05:00). EST5 takes
  // 01:30:05 back five hours, over midnight to 20:30:05 on 28 February.
  const Case cases[] = {
      {"whole second: no fraction", "UTC0", 0, "2025-03-01T01:30:05+00:00"},
      {"whole milliseconds: three digits", "UTC0", 481'000'000, "2025-03-01T01:30:05.481+00:00"},
      {"whole microseconds: six digits", "UTC0", 481'302'000, "2025-03-01T01:30:05.481302+00:00"},
      {"anything else: nine digits", "CST-8", 481'302'900, "2025-03-01T09:30:05.481302900+08:00"},
      {"one nanosecond", "UTC0", 1, "2025-03-01T01:30:05.000000001+00:00"},
      {"an offset west", "EST5", 5'000'000, "2025-02-28T20:30:05.005-05:00"},
      {"an offset with minutes", "IST-5:30", 0, "2025-03-01T07:00:05+05:30"},
  };
  for (const auto& c : cases) {
    TimeZone zone(c.tz);
    EXPECT_EQ(core::office_time_stamp(at(morning, c.nanos)), c.expected) << c.name;
  }
}

// The route's generic value and the command's record differ only in key order.
TEST(OfficeStateJson, TwoFormsOfOneRecord) {
  core::OfficeState record{"war", "兵部紧急调配浏览器军力", "2025-03-01T09:30:05+08:00"};
  EXPECT_EQ(util::to_json_text(office_state_to_json(record)),
            R"({"detail":"兵部紧急调配浏览器军力","state":"war","updated_at":"2025-03-01T09:30:05+08:00"})");
  EXPECT_EQ(util::to_json_text(office_state_result(record)),
            R"({"state":"war","detail":"兵部紧急调配浏览器军力","updated_at":"2025-03-01T09:30:05+08:00"})");
}

}  // namespace
}  // namespace kestro::office
