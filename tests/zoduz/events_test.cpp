/*
 * Checks the two events a start-up sends, zoduz-progress and zoduz-log, and the report that keeps
 * its state for views that open later. Most tests attach an EventLog or a page listener to a
 * started headless app, send through the emit, forward or report functions, and compare what
 * arrived. The report is read through startup_report(), which takes no app, and holds the latest
 * progress, the failure and the notices.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "zoduz/zoduz_events.hpp"
#include "zoduz_test_support.hpp"

namespace kestro::zoduz {
namespace {

using testing::EventLog;

// Compares the serialized text, not parsed JSON, because parsing would hide the key order and the
// difference between 10 and 10.0. The long fraction must come out with all its digits.
TEST(ZoduzEvents, PayloadsGoOutWithTheirKeysInOrderAndProgressAsAFloat) {
  kestro::testing::HeadlessApp h;
  h.start();
  EventLog log(h.app());
  ASSERT_TRUE(emit_zoduz_progress(h.app(), "download", 10, "开始下载 kestro 可执行文件..."));
  ASSERT_TRUE(forward_zoduz_log(h.app(), {"2025-03-07 09:05:02", "INFO", "行"}));
  ASSERT_TRUE(emit_zoduz_progress(h.app(), "init", 44.233333333333334, "x"));

  auto events = log.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].text, R"({"stage":"download","progress":10.0,"message":"开始下载 kestro 可执行文件..."})");
  EXPECT_EQ(events[1].text, R"({"timestamp":"2025-03-07 09:05:02","level":"INFO","message":"行"})");
  EXPECT_EQ(events[2].text, R"({"stage":"init","progress":44.233333333333334,"message":"x"})");
}

TEST(ZoduzEvents, WindowsReceiveBothEvents) {
  kestro::testing::HeadlessApp h;
  h.start();
  // The window is created on the main thread, and the page listens to both names before anything
  // is sent, so neither event can be missed.
  h.app().run_on_main([&] { h.app().create_window({.label = "login_panel"}); });
  auto page = h.page("login_panel");
  page.listen("zoduz-progress");
  page.listen("zoduz-log");
  report_progress(h.app(), "check", 0, "检查 Kestro 初始化状态...");
  report_log(h.app(), "WARN", "");

  // Waits for at least two deliveries; the exact count after it rejects a third that has arrived
  // by then.
  auto deliveries = testing::page_deliveries_when(page, [](const auto& d) { return d.size() >= 2; });
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0].event, "zoduz-progress");
  EXPECT_EQ(deliveries[1].event, "zoduz-log");
  auto line = nlohmann::json::parse(deliveries[1].payload_json);
  EXPECT_EQ(line["message"], "") << "an empty line is sent as it is";
  EXPECT_EQ(line["level"], "WARN");
}

// A second progress replaces the first, so only stage "start" at 45 remains. Recording a failure
// fills its own field and leaves that progress in place.
TEST(ZoduzEvents, TheReportKeepsTheLastProgressAndTheFailureForALateView) {
  kestro::testing::HeadlessApp h;
  h.start();
  ASSERT_TRUE(emit_zoduz_progress(h.app(), "download", 10, "a"));
  ASSERT_TRUE(emit_zoduz_progress(h.app(), "start", 45, "b"));
  EXPECT_EQ(util::to_json_text(to_json(startup_report())),
            R"({"progress":{"stage":"start","progress":45.0,"message":"b"},"failure":null,"notices":[]})");
  record_startup_failure("下载失败");
  EXPECT_EQ(util::to_json_text(to_json(startup_report())),
            R"({"progress":{"stage":"start","progress":45.0,"message":"b"},"failure":"下载失败","notices":[]})");
}

// Four calls give three events: the third call repeats the first notice's text and adds nothing,
// neither an event nor a second entry in the report. Notices keep the order in which they were
// first recorded.
TEST(ZoduzEvents, ANoticeIsKeptAndSentOnceAndOutlivesAFailure) {
  kestro::testing::HeadlessApp h;
  h.start();
  EventLog log(h.app());
  record_startup_notice(h.app(), "端口 19000 已被其他程序占用，办公室视图暂不可用");
  record_startup_notice(h.app(), "端口 18925 已被其他程序占用");
  record_startup_notice(h.app(), "端口 19000 已被其他程序占用，办公室视图暂不可用");
  // The log line carries a prefix before the reason, while the report stores the bare reason.
  fail_startup(h.app(), "Kestro 服务已退出 (退出码 1)");

  auto events = log.events();
  testing::expect_sequence(events,
                           {testing::L("WARN", "端口 19000 已被其他程序占用，办公室视图暂不可用"),
                            testing::L("WARN", "端口 18925 已被其他程序占用"),
                            testing::L("ERROR", "启动 zoduz 失败: Kestro 服务已退出 (退出码 1)")},
                           "notices");
  EXPECT_EQ(events.size(), 3u) << "a notice already told is not sent again";
  auto report = to_json(startup_report());
  EXPECT_EQ(report["failure"], "Kestro 服务已退出 (退出码 1)");
  EXPECT_EQ(util::to_json_text(report["notices"]),
            R"(["端口 19000 已被其他程序占用，办公室视图暂不可用","端口 18925 已被其他程序占用"])");
}

// The match is on the whole text and its case: "WARN" maps to warn, but "warn" and "WARNING" fall
// back to info, as does an empty level.
TEST(ZoduzEvents, LevelTextsMapOntoTheLogFacilityExactly) {
  struct Case {
    const char* level;
    spdlog::level::level_enum expected;
  } cases[] = {
      {"ERROR", spdlog::level::err}, {"ERR", spdlog::level::err},     {"WARN", spdlog::level::warn},
      {"INFO", spdlog::level::info}, {"DEBUG", spdlog::level::debug}, {"TRACE", spdlog::level::trace},
      {"warn", spdlog::level::info}, {"WARNING", spdlog::level::info}, {"OUT", spdlog::level::info},
      {"", spdlog::level::info},     {"error", spdlog::level::info},
  };
  for (const auto& c : cases) EXPECT_EQ(log_level_of(c.level), c.expected) << "level \"" << c.level << "\"";
}

// The event keeps the raw level even where log_level_of maps it to another one: "OUT" is sent as
// "OUT", not as INFO.
TEST(ZoduzEvents, ALevelIsSentAsTheSenderGaveIt) {
  kestro::testing::HeadlessApp h;
  h.start();
  EventLog log(h.app());
  for (const char* level : {"ERR", "warn", "OUT"}) report_log(h.app(), level, "m");
  auto events = log.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].level(), "ERR");
  EXPECT_EQ(events[1].level(), "warn");
  EXPECT_EQ(events[2].level(), "OUT");
}

// An exception thrown in a listener must not escape the send functions. It comes back as the error
// value, with the exception's text after a prefix that differs for each event.
TEST(ZoduzEvents, AFailedDeliveryBecomesTheSendersErrorText) {
  kestro::testing::HeadlessApp h;
  h.start();
  for (const char* name : {"zoduz-progress", "zoduz-log"})
    h.app().events().listen(name, shell::EventTarget::any(),
                            [](const std::string&) { throw std::runtime_error("window gone"); });
  auto progress = emit_zoduz_progress(h.app(), "check", 0, "m");
  ASSERT_FALSE(progress);
  EXPECT_EQ(progress.error(), "无法发送进度事件: window gone");
  auto line = forward_zoduz_log(h.app(), log_line("INFO", "m"));
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error(), "无法发送日志事件: window gone");
}

TEST(ZoduzEvents, TimestampsAreLocalTimeToTheSecond) {
  const std::string text = log_line("INFO", "m").timestamp;
  // The shape is that of "2025-03-07 09:05:02", 19 characters. A wrong length ends the test here,
  // before the fixed positions below are read.
  ASSERT_EQ(text.size(), 19u) << text;
  for (std::size_t i : {4u, 7u}) EXPECT_EQ(text[i], '-') << text;
  EXPECT_EQ(text[10], ' ') << text;
  for (std::size_t i : {13u, 16u}) EXPECT_EQ(text[i], ':') << text;
}

}  // namespace
}  // namespace kestro::zoduz
