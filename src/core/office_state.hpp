// The office view's shared state: a status record and two persisted lists,
// each behind its own async mutex; the two are never held together.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "util/async_mutex.hpp"
#include "util/json.hpp"
#include "util/repeated_failure.hpp"
#include "util/time_format.hpp"

namespace kestro::core {

struct OfficeState {
  std::string state;
  std::string detail;
  std::string updated_at;  // local time, RFC 3339
};

struct OfficeHistory {
  util::Json governance_dynamics = util::Json::array();
  util::Json chat_history = util::Json::array();
  // False until the lists were read from the store: an unread list is not an
  // empty one, and is never written over the stored one.
  bool loaded = false;
  util::RepeatedFailure load_failures;  // for the log
};

// The form of `updated_at`: RFC 3339 in local time with the offset in force
// then ("+00:00", never "Z"), and the fraction of the second only as long as
// it must be to stay exact: none, 3, 6 or 9 digits.
inline std::string office_time_stamp(util::SystemTime when = std::chrono::system_clock::now()) {
  using namespace std::chrono;
  auto seconds = floor<std::chrono::seconds>(when);
  auto nanos = duration_cast<nanoseconds>(when - seconds).count();
  std::time_t t = system_clock::to_time_t(seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  std::string fraction;
  if (nanos % 1'000'000 == 0 && nanos != 0) {
    fraction = fmt::format(".{:03d}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0 && nanos != 0) {
    fraction = fmt::format(".{:06d}", nanos / 1'000);
  } else if (nanos != 0) {
    fraction = fmt::format(".{:09d}", nanos);
  }
  long offset = tm.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction, sign, offset / 3600, (offset % 3600) / 60);
}

inline OfficeState default_office_state() { return {"idle", "待命", office_time_stamp()}; }

// Whether our office server serves its port. The pages ask before they talk
// to the port: when ours does not serve it, whoever answers there is another
// program. Not serving and no error: it is still starting.
struct OfficeServing {
  bool serving = false;
  std::optional<std::string> error;  // why it does not serve, in plain words
};

class OfficeServerRecord {
 public:
  OfficeServing get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(OfficeServing value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  OfficeServing value_;
};

struct OfficeStateHolder {
  // Polled by every office page: the poll reads its snapshot.
  util::AsyncPublished<OfficeState> status{default_office_state()};
  util::AsyncGuarded<OfficeHistory> history;
  OfficeServerRecord server;
};

}  // namespace kestro::core
