// Every record of the default logger while a capture lives, for tests that
// check what was logged.
//
// spdlog reads its default logger without a lock, so replacing it while a
// server or worker thread logs is a data race. Instead one capturing logger
// becomes the default before main (before any test thread exists) and stays
// for the whole program; it hands each record, under its own lock, to every
// capture alive at the time, or to the logger it replaced when none is.
#pragma once

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::testing {

class LogCapture;

namespace detail {

class CaptureHub final : public spdlog::sinks::sink {
 public:
  static CaptureHub& get() {
    // Never destroyed, so a capture or a thread that outlives spdlog's
    // registry at exit still finds it.
    static CaptureHub* hub = [] {
      auto* made = new CaptureHub(spdlog::default_logger());
      auto logger = std::make_shared<spdlog::logger>("capture", std::shared_ptr<CaptureHub>(made, [](CaptureHub*) {}));
      logger->set_level(spdlog::level::trace);
      spdlog::set_default_logger(logger);
      return made;
    }();
    return *hub;
  }

  void add(LogCapture* capture) {
    std::lock_guard lock(mutex_);
    captures_.push_back(capture);
  }
  void remove(LogCapture* capture) {
    std::lock_guard lock(mutex_);
    std::erase(captures_, capture);
  }

  inline void log(const spdlog::details::log_msg& msg) override;
  void flush() override {
    if (previous_) previous_->flush();
  }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  explicit CaptureHub(std::shared_ptr<spdlog::logger> previous) : previous_(std::move(previous)) {}

  std::mutex mutex_;  // held while a record is handed on, so a capture never goes away mid-record
  std::vector<LogCapture*> captures_;
  std::shared_ptr<spdlog::logger> previous_;  // where records go while nothing captures
};

}  // namespace detail

class LogCapture {
 public:
  struct Record {
    spdlog::level::level_enum level;
    std::string text;
  };

  // Records below `least` are left out.
  explicit LogCapture(spdlog::level::level_enum least = spdlog::level::trace) : least_(least) {
    detail::CaptureHub::get().add(this);
  }
  ~LogCapture() { detail::CaptureHub::get().remove(this); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

  // The records whose text begins with `prefix`, in order, as "I text",
  // "W text", "E text", "D text" (by level).
  std::vector<std::string> lines(std::string_view prefix = {}) const {
    std::vector<std::string> out;
    for (const auto& r : records())
      if (r.text.starts_with(prefix)) out.push_back(line(r));
    return out;
  }
  std::vector<std::string> lines_starting(std::string_view prefix) const { return lines(prefix); }
  std::string all() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

  // `hook` gets each line as it is logged, inside the logging call (before
  // the logger returns), on the thread that logs. It must not log itself.
  void on_line(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

  static std::string line(const Record& r) { return tag(r.level) + r.text; }
  static std::string tag(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::info: return "I ";
      case spdlog::level::warn: return "W ";
      case spdlog::level::err: return "E ";
      case spdlog::level::debug: return "D ";
      default: return "? ";
    }
  }

 private:
  friend class detail::CaptureHub;

  void take(const spdlog::details::log_msg& msg) {
    if (msg.level < least_) return;
    Record record{msg.level, std::string(msg.payload.data(), msg.payload.size())};
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mutex_);
      records_.push_back(record);
      hook = hook_;
    }
    // Outside this capture's lock, so the hook may read the capture.
    if (hook) hook(line(record));
  }

  const spdlog::level::level_enum least_;
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  std::function<void(const std::string&)> hook_;
};

void detail::CaptureHub::log(const spdlog::details::log_msg& msg) {
  std::lock_guard lock(mutex_);
  if (captures_.empty()) {
    if (previous_ && previous_->should_log(msg.level))
      for (auto& sink : previous_->sinks())
        if (sink->should_log(msg.level)) sink->log(msg);
    return;
  }
  for (auto* capture : captures_) capture->take(msg);
}

// Before main, so before any test thread logs.
inline const bool log_capture_installed = (detail::CaptureHub::get(), true);

}  // namespace kestro::testing
