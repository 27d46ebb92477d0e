// Every record of the default logger while it lives, for tests that check
// what was logged.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::testing {

class LogCapture {
 public:
  explicit LogCapture(std::size_t records = 1024)
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(records)), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The records whose text begins with `prefix`, in order, as "I text",
  // "W text", "E text" (by level).
  std::vector<std::string> lines(std::string_view prefix = {}) const {
    std::vector<std::string> out;
    for (const auto& m : sink_->last_raw()) {
      std::string text(m.payload.data(), m.payload.size());
      if (!text.starts_with(prefix)) continue;
      out.push_back(tag(m.level) + text);
    }
    return out;
  }

 private:
  static std::string tag(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::info: return "I ";
      case spdlog::level::warn: return "W ";
      case spdlog::level::err: return "E ";
      default: return "? ";
    }
  }

  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace kestro::testing
