/*
 * Decides whether the update window is due by reading its last close from the store and comparing
 * it with the system clock. The frequency text picks the interval, and the doubtful cases, an
 * unreadable store or an unknown frequency, lean towards showing. A stored value of the wrong kind
 * counts as a close at 0, decades before a clock that is set right.
 */
#include "updates/popup_timing.hpp"

#include <spdlog/spdlog.h>

#include <chrono>

#include "core/store_access.hpp"

namespace kestro::updates {

std::uint64_t last_close_of(const util::Json& stored) {
  if (stored.is_number_unsigned()) return stored.get<std::uint64_t>();
  // A number built from a signed int, such as the default `Json(0)` below, is not held as unsigned
  // and needs this second test; negative ones fall through to 0.
  if (stored.is_number_integer() && stored.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(stored.get<std::int64_t>());
  return 0;
}

bool popup_interval_passed(std::uint64_t last_close, Millis128 now, Millis128 interval) {
  // With a last close of 5000 and a `now` of 2000 this gives 2^128 - 3000, far more than a week.
  const Millis128 elapsed = now - static_cast<Millis128>(last_close);  // unsigned: wraps as intended
  return elapsed >= interval;
}

Millis128 now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  return static_cast<Millis128>(seconds.count()) * 1000 + static_cast<Millis128>(nanos.count() / 1'000'000);
}

std::string decimal(Millis128 value) {
  if (value == 0) return "0";
  std::string out;
  while (value > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return out;
}

bool should_show_update_window(shell::App& app, Millis128 interval) {
  auto stored = core::store_get(app, last_close_key, util::Json(0));
  if (!stored) return true;
  const std::uint64_t last = last_close_of(*stored);
  const Millis128 now = now_millis();
  const bool due = popup_interval_passed(last, now, interval);
  spdlog::info("{}{}, 当前: {}, 间隔: {}ms",
               due ? "[更新] 距离上次关闭已超过设定间隔，可以显示更新窗口。上次关闭: "
                   : "[更新] 距离上次关闭未超过设定间隔，暂不显示更新窗口。上次关闭: ",
               last, decimal(now), decimal(interval));
  return due;
}

bool check_update_popup_frequency(shell::App& app, const std::string& frequency) {
  if (frequency == "time") return true;
  if (frequency == "day") return should_show_update_window(app, day_ms);
  if (frequency == "week") return should_show_update_window(app, week_ms);
  spdlog::warn("[更新] 未知的弹窗频率: {}", frequency);
  return true;
}

}  // namespace kestro::updates
