/*
 * Turns system clock times into local-time text through localtime_r() and strftime(), and into
 * whole seconds or milliseconds since the epoch.
 */
#include "util/time_format.hpp"

#include <fmt/format.h>

#include <ctime>

namespace kestro::util {
namespace {

std::tm local_tm(SystemTime when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::string strftime_text(const std::tm& tm, const char* format) {
  char buf[64];
  // strftime() returns the length without the terminator, or 0 when the text does not fit, which
  // gives an empty string here.
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string local_time_text(SystemTime when) { return strftime_text(local_tm(when), "%Y-%m-%d %H:%M:%S"); }

std::string rfc3339_local(SystemTime when) {
  using namespace std::chrono;
  std::tm tm = local_tm(when);
  auto micros = duration_cast<microseconds>(when.time_since_epoch()).count() % 1'000'000;
  if (micros < 0) micros += 1'000'000;
  long offset = tm.tm_gmtoff;
  // The sign is taken off first, so the divisions work on a positive number: -12600 seconds gives
  // '-', 3 hours and 30 minutes, written "-03:30".
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return fmt::format("{}.{:06d}{}{:02d}:{:02d}", strftime_text(tm, "%Y-%m-%dT%H:%M:%S"), micros, sign, offset / 3600,
                     (offset % 3600) / 60);
}

std::string local_date_compact(SystemTime when) { return strftime_text(local_tm(when), "%Y%m%d"); }

std::int64_t unix_seconds(SystemTime when) {
  return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

std::int64_t unix_millis(SystemTime when) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

}  // namespace kestro::util
