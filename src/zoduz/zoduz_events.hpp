// The two events through which the agent service start-up reports to the
// pages: `zoduz-progress` (stage, percentage, message) and `zoduz-log` (one
// log line). Nothing else sends them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

#include "core/records.hpp"
#include "shell/app.hpp"
#include "util/json.hpp"
#include "util/time_format.hpp"

namespace kestro::zoduz {

inline constexpr const char* progress_event = "zoduz-progress";
inline constexpr const char* log_event = "zoduz-log";

using SendResult = std::expected<void, std::string>;

// "%Y-%m-%d %H:%M:%S" in local time.
std::string format_log_timestamp(util::SystemTime when);

// A line made now.
core::ZoduzLogPayload log_line(std::string level, std::string message);

// The wire forms: keys in declaration order, progress always a number with
// a decimal point (10 is 10.0).
util::OrderedJson to_json(const core::ZoduzProgressPayload& payload);
util::OrderedJson to_json(const core::ZoduzLogPayload& payload);

// Where a line's level text puts it in the log facility ("ERR" and "ERROR"
// are errors; anything unknown, lower-case "warn" included, is info).
spdlog::level::level_enum log_level_of(std::string_view level);

// Fails with "无法发送进度事件: " and the delivery's error.
SendResult emit_zoduz_progress(shell::App& app, std::string stage, double progress, std::string message);

// Writes the message to the log facility, then sends the line unchanged.
// Fails with "无法发送日志事件: " and the delivery's error (the log facility
// has the line all the same).
SendResult forward_zoduz_log(shell::App& app, const core::ZoduzLogPayload& payload);

enum class SentKind { log, progress };
// For steps that go on after a failed send: one error line in the log facility.
void log_emit_failure(const SendResult& result, SentKind kind);

// A send whose failure is only recorded.
void report_log(shell::App& app, std::string level, std::string message);
void report_progress(shell::App& app, std::string stage, double progress, std::string message);

// What the start-up reported so far, for a view that subscribes after the
// events went out: the last progress event, the failure text, if any, and
// the notices: what the user must know although the start goes on (a port
// that another program holds, say), each once, in the order they came.
struct StartupReport {
  std::optional<core::ZoduzProgressPayload> last_progress;
  std::optional<std::string> failure;
  std::vector<std::string> notices;
};
StartupReport startup_report();
void record_startup_failure(std::string text);
// The report as the pages read it:
// {"progress": event or null, "failure": text or null, "notices": [text, ...]}.
util::OrderedJson to_json(const StartupReport& report);

// The end of a failed start-up as the start view learns it: the failure is
// kept in the report and goes out as the error line "启动 zoduz 失败: " + text,
// which the view turns into its failed card.
void fail_startup(shell::App& app, std::string text);

// Keeps `text` among the report's notices and sends it as a "WARN" line
// (which also logs it); a text already kept is neither kept nor sent again.
void record_startup_notice(shell::App& app, std::string text);

// A send whose failure ends the step (the text is passed on unchanged).
SendResult send_log(shell::App& app, std::string level, std::string message);

}  // namespace kestro::zoduz
