/*
 * Sends start-up progress and log lines to the pages as JSON events and keeps a report of the last
 * progress, the failure and the notices. The report is one object for the whole process, read and
 * written under report_mutex. The emit, forward and send functions return a failed delivery to the
 * caller; the report_ functions only log it.
 */
#include "zoduz/zoduz_events.hpp"

#include <algorithm>
#include <exception>
#include <mutex>

#include <spdlog/spdlog.h>

namespace kestro::zoduz {
namespace {

// The shell delivers to listeners in the calling thread; a delivery that
// throws is the shell's failure to send, and it must not unwind the step.
std::expected<void, std::string> deliver(shell::App& app, const char* event, const util::OrderedJson& payload) {
  // Turning the payload into text happens inside the try as well, so a failure there is returned
  // like a failed delivery.
  try {
    app.events().emit(event, util::to_json_text(payload));
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown delivery failure"));
  }
}

// One start-up per process; the report outlives the events it keeps.
std::mutex report_mutex;
StartupReport report;

}  // namespace

StartupReport startup_report() {
  std::lock_guard lock(report_mutex);
  return report;
}

void record_startup_failure(std::string text) {
  std::lock_guard lock(report_mutex);
  report.failure = std::move(text);
}

util::OrderedJson to_json(const StartupReport& r) {
  util::OrderedJson j = util::OrderedJson::object();
  j["progress"] = r.last_progress ? to_json(*r.last_progress) : util::OrderedJson(nullptr);
  j["failure"] = r.failure ? util::OrderedJson(*r.failure) : util::OrderedJson(nullptr);
  j["notices"] = r.notices;
  return j;
}

void fail_startup(shell::App& app, std::string text) {
  // The line is built before text is moved away, and the failure is stored before the line goes
  // out, so a listener that reads the report on hearing it finds the failure there.
  std::string line = "启动 zoduz 失败: " + text;
  record_startup_failure(std::move(text));
  report_log(app, "ERROR", std::move(line));
}

void record_startup_notice(shell::App& app, std::string text) {
  {
    std::lock_guard lock(report_mutex);
    // Search and insertion share one lock, so two threads with the same text cannot both add it.
    if (std::find(report.notices.begin(), report.notices.end(), text) != report.notices.end()) return;
    report.notices.push_back(text);
  }
  report_log(app, "WARN", std::move(text));
}

std::string format_log_timestamp(util::SystemTime when) { return util::local_time_text(when); }

core::ZoduzLogPayload log_line(std::string level, std::string message) {
  return {format_log_timestamp(std::chrono::system_clock::now()), std::move(level), std::move(message)};
}

util::OrderedJson to_json(const core::ZoduzProgressPayload& payload) {
  util::OrderedJson j = util::OrderedJson::object();
  j["stage"] = payload.stage;
  j["progress"] = payload.progress;
  j["message"] = payload.message;
  return j;
}

util::OrderedJson to_json(const core::ZoduzLogPayload& payload) {
  util::OrderedJson j = util::OrderedJson::object();
  j["timestamp"] = payload.timestamp;
  j["level"] = payload.level;
  j["message"] = payload.message;
  return j;
}

spdlog::level::level_enum log_level_of(std::string_view level) {
  if (level == "ERROR" || level == "ERR") return spdlog::level::err;
  if (level == "WARN") return spdlog::level::warn;
  if (level == "INFO") return spdlog::level::info;
  if (level == "DEBUG") return spdlog::level::debug;
  if (level == "TRACE") return spdlog::level::trace;
  return spdlog::level::info;
}

SendResult emit_zoduz_progress(shell::App& app, std::string stage, double progress, std::string message) {
  core::ZoduzProgressPayload payload{std::move(stage), progress, std::move(message)};
  {
    // Stored before delivery, so the report has the progress even when the send fails. The lock
    // ends before deliver because listeners run in this thread: one that called startup_report()
    // would otherwise lock the same non-recursive mutex again.
    std::lock_guard lock(report_mutex);
    report.last_progress = payload;
  }
  if (auto sent = deliver(app, progress_event, to_json(payload)); !sent)
    return std::unexpected("无法发送进度事件: " + sent.error());
  return {};
}

SendResult forward_zoduz_log(shell::App& app, const core::ZoduzLogPayload& payload) {
  // Passed as a plain string view, the message is logged as it stands; braces in it are not read
  // as format placeholders.
  spdlog::default_logger_raw()->log(log_level_of(payload.level), spdlog::string_view_t(payload.message));
  if (auto sent = deliver(app, log_event, to_json(payload)); !sent)
    return std::unexpected("无法发送日志事件: " + sent.error());
  return {};
}

void log_emit_failure(const SendResult& result, SentKind kind) {
  if (result) return;
  // Goes straight to spdlog: reporting a failed log event through report_log would send another
  // event, which could fail the same way and recurse.
  spdlog::error("{}{}", kind == SentKind::log ? "发送日志事件失败: " : "发送进度事件失败: ", result.error());
}

void report_log(shell::App& app, std::string level, std::string message) {
  log_emit_failure(forward_zoduz_log(app, log_line(std::move(level), std::move(message))), SentKind::log);
}

void report_progress(shell::App& app, std::string stage, double progress, std::string message) {
  log_emit_failure(emit_zoduz_progress(app, std::move(stage), progress, std::move(message)), SentKind::progress);
}

SendResult send_log(shell::App& app, std::string level, std::string message) {
  return forward_zoduz_log(app, log_line(std::move(level), std::move(message)));
}

}  // namespace kestro::zoduz
