/*
 * Checks the time texts, the random ids and the UTF-8 helpers against fixed expected values. The
 * time tests first pin the process's time zone through a scoped guard, because the local texts
 * depend on it. The UTF-8 tests run tables of byte strings, malformed ones included, through
 * cutting, repair and validation.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <regex>
#include <set>

#include "util/time_format.hpp"
#include "util/uuid.hpp"
#include "util/utf8.hpp"

using namespace kestro::util;
using namespace std::chrono;

namespace {
// Environment variables belong to the whole process, so the destructor puts the old zone back for
// later tests. tzset() makes the C library reread TZ after each change.
struct TzScope {
  explicit TzScope(const char* tz) {
    const char* old = ::getenv("TZ");
    if (old) saved_ = old;
    had_ = old != nullptr;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TzScope() {
    if (had_) ::setenv("TZ", saved_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  std::string saved_;
  // Tells an unset TZ from an empty one, so that an unset one is unset again.
  bool had_ = false;
};
}  // namespace

TEST(TimeFormat, LocalTextsCarryTheOffset) {
  // POSIX counts zones west of Greenwich, so CST-8 is eight hours ahead of UTC: 01:05:07 becomes
  // 09:05:07.
  TzScope tz("CST-8");
  auto when = system_clock::time_point(seconds(1769821507)) + microseconds(123456);  // 2026-01-31 01:05:07 UTC
  EXPECT_EQ(local_time_text(when), "2026-01-31 09:05:07");
  EXPECT_EQ(rfc3339_local(when), "2026-01-31T09:05:07.123456+08:00");
  EXPECT_EQ(local_date_compact(when), "20260131");
  EXPECT_EQ(unix_seconds(when), 1769821507);
  EXPECT_EQ(unix_millis(when), 1769821507123);
}

TEST(TimeFormat, NegativeOffsetAndBefore1970) {
  TzScope tz("EST+5");
  // One second before the epoch, 23:59:59 UTC, is 18:59:59 five hours behind.
  auto when = system_clock::time_point(seconds(-1)) ;
  EXPECT_EQ(rfc3339_local(when), "1969-12-31T18:59:59.000000-05:00");
  EXPECT_EQ(unix_seconds(when), -1);
}

TEST(Uuid, VersionFourForm) {
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Utf8, PrefixEndsAtACharacterBoundary) {
  // "中" and "文" are three bytes each, "😀" four.
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abcdef", 3, "abc"},
      {"中文", 3, "中"},
      {"中文", 4, "中"},
      {"中文", 5, "中"},
      {"中文", 2, ""},
      {"a😀b", 4, "a"},
      {"a😀b", 5, "a😀"},
      {"\x80\x80\x80\x80\x80x", 4, "\x80\x80\x80\x80"},  // no character to keep whole
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_prefix(c.in, c.limit), c.out) << c.in << " at " << c.limit;
}

TEST(Utf8, LossyDecoding) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"中文", "中文"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE4\xB8", "\xEF\xBF\xBD"},                    // truncated sequence is one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},        // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out);
    // Text is valid exactly when decoding leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}
