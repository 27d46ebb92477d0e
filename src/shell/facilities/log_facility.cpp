/*
 * Maps a page's numeric level to spdlog's and logs its message, answering null, or an error when
 * an argument cannot be read or the level is out of range.
 */
#include "shell/facilities/log_facility.hpp"

#include "shell/facilities/facility_kit.hpp"
#include "util/try.hpp"

namespace kestro::shell::facilities {

std::expected<spdlog::level::level_enum, std::string> page_log_level(const Json& level) {
  // Only whole JSON numbers count: 3 gives info, while 3.0, 0 and 6 end in the error below.
  if (level.is_number_integer()) {
    switch (level.get<std::int64_t>()) {
      case 1: return spdlog::level::trace;
      case 2: return spdlog::level::debug;
      case 3: return spdlog::level::info;
      case 4: return spdlog::level::warn;
      case 5: return spdlog::level::err;
      default: break;
    }
  }
  return std::unexpected(util::invalid_type_text(level, "a log level from 1 (trace) to 5 (error)"));
}

void register_log_facility(App& app) {
  add_sync(app, "log", "log", [](FacilityCall& call) -> Result {
    KESTRO_TRY(level_value, call.args.any("level"));
    auto level = page_log_level(level_value);
    if (!level) return std::unexpected(call.args.invalid("level", level.error()));
    KESTRO_TRY(message, call.args.text("message"));
    // The message is an argument and not the format, so braces in it are logged as written.
    spdlog::log(*level, "{}", message);
    return Json(nullptr);
  });
}

}  // namespace kestro::shell::facilities
