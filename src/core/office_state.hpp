// The office view's shared state: a status record and two persisted lists,
// each behind its own async mutex; the two are never held together.
#pragma once

#include <memory>
#include <string>

#include "util/async_mutex.hpp"
#include "util/json.hpp"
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
};

inline OfficeState default_office_state() { return {"idle", "待命", util::rfc3339_local()}; }

struct OfficeStateHolder {
  util::AsyncGuarded<OfficeState> status{default_office_state()};
  util::AsyncGuarded<OfficeHistory> history;
};

}  // namespace kestro::core
