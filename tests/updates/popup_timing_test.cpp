/*
 * Checks when the update window may pop up again. popup_interval_passed compares times,
 * last_close_of turns a stored JSON value into a time, and check_update_popup_frequency is tested
 * on a whole application with the close time in its store, including the log line it writes.
 */
#include <gtest/gtest.h>

#include "updates/popup_timing.hpp"
#include "updates/updates_test_support.hpp"

namespace kestro::updates {
namespace {

using util::Json;

// The boundary is inclusive: after exactly 86,400,000 ms a daily popup is due, after 86,399,999 ms
// it is not. A last close later than now counts as due, so a clock that was set back cannot hold
// the window off.
TEST(PopupTiming, DueOnceTheIntervalHasPassed) {
  constexpr Millis128 now = 1'700'000'000'000;
  struct Case {
    const char* name;
    std::uint64_t last_close;
    Millis128 interval;
    bool due;
  } cases[] = {
      {"never closed", 0, day_ms, true},
      {"closed an hour ago, daily", 1'700'000'000'000 - 3'600'000, day_ms, false},
      {"closed exactly a day ago", 1'700'000'000'000 - 86'400'000, day_ms, true},
      {"closed a day less a millisecond ago", 1'700'000'000'000 - 86'399'999, day_ms, false},
      {"closed two days ago, weekly", 1'700'000'000'000 - 2 * 86'400'000, week_ms, false},
      {"closed in the future", 1'700'000'000'001, week_ms, true},
      {"closed just now, no interval", 1'700'000'000'000, 0, true},
  };
  for (const auto& c : cases) EXPECT_EQ(popup_interval_passed(c.last_close, now, c.interval), c.due) << c.name;
}

// Whatever is not a non-negative integer reads as 0, the same value as "never closed". That
// includes 12.0, which is whole but stored as a floating-point number, and the string "1234".
TEST(PopupTiming, ReadsOnlyNonNegativeWholeNumbersAsTheLastClose) {
  struct Case {
    Json stored;
    std::uint64_t last;
  } cases[] = {
      {Json(1234), 1234},
      {Json(18446744073709551615ull), 18446744073709551615ull},
      {Json(-5), 0},
      {Json(12.5), 0},
      {Json(12.0), 0},
      {Json("1234"), 0},
      {Json(nullptr), 0},
      {Json(true), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(last_close_of(c.stored), c.last) << c.stored.dump();
}

TEST(PopupTiming, FrequencyDecidesWhetherTheStoredCloseCounts) {
  // Taken once, before the checks run; the stored times lie an hour or a day away from a limit, so
  // the time the test itself takes does not tip a result.
  const auto now = static_cast<std::int64_t>(now_millis());
  struct Case {
    const char* name;
    const char* frequency;
    Json last_close;  // null: absent
    bool due;
    const char* line_start;
  } cases[] = {
      {"every time", "time", Json(now), true, nullptr},
      {"daily, never closed", "day", nullptr, true, "I [更新] 距离上次关闭已超过设定间隔，可以显示更新窗口。上次关闭: 0, 当前: "},
      {"daily, closed an hour ago", "day", Json(now - 3'600'000), false,
       "I [更新] 距离上次关闭未超过设定间隔，暂不显示更新窗口。上次关闭: "},
      {"weekly, closed eight days ago", "week", Json(now - 8 * 86'400'000ll), true,
       "I [更新] 距离上次关闭已超过设定间隔"},
      {"unknown frequency", "month", Json(now), true, "W [更新] 未知的弹窗频率: month"},
      {"letter case counts", "Day", Json(now), true, "W [更新] 未知的弹窗频率: Day"},
  };
  for (const auto& c : cases) {
    kestro::testing::HeadlessApp h;
    // A null case leaves the key out of the store, which the expected log line then shows as a
    // last close of 0.
    if (!c.last_close.is_null()) {
      ASSERT_TRUE(core::store_set(h.app(), last_close_key, c.last_close));
    }
    testing::LogCapture log;
    EXPECT_EQ(check_update_popup_frequency(h.app(), c.frequency), c.due) << c.name;
    // Without an expected line the check must stay silent, so the log has to be empty.
    if (c.line_start) EXPECT_TRUE(log.has_prefix(c.line_start)) << c.name;
    else EXPECT_TRUE(log.lines().empty()) << c.name;
  }
}

}  // namespace
}  // namespace kestro::updates
