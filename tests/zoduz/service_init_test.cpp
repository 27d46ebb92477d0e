/*
 * Runs init_zoduz against a fake service executable and checks two records: the runs the fake
 * wrote down (arguments, environment, standard input, pid) and the events the application logged.
 * The step first runs the init command, relaying its output while a ticker moves the progress, and
 * after a success runs "env set" four times. A failing init ends the step, whereas a failing or
 * hanging "env set" does not. The fake takes its behaviour from FAKE_ZODUZ_ variables in the
 * environment, so a test has to set them before it starts the step. Several tests are about order
 * and waiting: output before the verdict, no wait for a program that init left behind, and none
 * for init when the application quits.
 */
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "platform/pidfd.hpp"
#include "zoduz/service_init.hpp"
#include "zoduz_test_support.hpp"

namespace kestro::zoduz {
namespace {

using testing::L;
using testing::P;
using testing::ScopedEnv;
using testing::World;
namespace fs = std::filesystem;

// Blocks until the step has ended. With the band 40 to 60 the tests expect 42 and 44 for the two
// opening steps, 60 for success and 50 for an init that exits with an error.
std::expected<void, std::string> run_init(World& w, const fs::path& exe, ZoduzSettings settings) {
  return testing::run(w.app(), init_zoduz(w.app(), settings, exe.string(), 40, 60));
}

// argv[0] is the program itself, so the subcommand is argv[1]. The size check keeps a run without
// arguments from being indexed past its end. The order of the runs is kept, which the check of the
// four "env set" runs relies on.
std::vector<nlohmann::json> runs_with(const std::vector<nlohmann::json>& runs, const std::string& first_arg) {
  std::vector<nlohmann::json> out;
  for (const auto& r : runs)
    if (r["argv"].size() > 1 && r["argv"][1] == first_arg) out.push_back(r);
  return out;
}

TEST(ServiceInit, RunsInitThenStoresTheProxySettings) {
  World w;
  // A proxy of the user's must not reach the service's children.
  ScopedEnv proxy("HTTP_PROXY", "http://proxy.invalid:3128");
  // Set in lower case as well, because programs differ in which spelling they read; replacing just
  // one of them would let the other through.
  ScopedEnv lower_proxy("https_proxy", "http://proxy.invalid:3128");
  const fs::path exe = testing::provision_service(w.local_data());
  auto result = run_init(w, exe, testing::fast_settings(w.port()));
  ASSERT_TRUE(result) << result.error();

  const auto runs = testing::recorded_runs(w.record());
  auto init = runs_with(runs, "init");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0]["argv"], (nlohmann::json{exe.string(), "init", "--defaults", "--accept-security"}));
  // Standard input is five bare newlines, not an empty stream.
  EXPECT_EQ(init[0]["stdin"], "\n\n\n\n\n");
  const auto& env = init[0]["env"];
  // An empty string and an absent variable are different results here: the proxies must be present
  // and empty. ALL_PROXY is expected as well, though this test does not set it, so the step has to
  // add it and not merely blank what it finds.
  struct Var {
    const char* name;
    std::optional<std::string> value;  // none: absent
  } init_vars[] = {
      {"TERM", "dumb"},      {"NO_INTERACTIVE", "1"}, {"NON_INTERACTIVE", "1"}, {"CI", "true"},
      {"FORCE_COLOR", "0"},  {"NO_PROXY", "*"},       {"no_proxy", "*"},        {"HTTP_PROXY", ""},
      {"https_proxy", ""},   {"ALL_PROXY", ""},
  };
  for (const auto& v : init_vars) {
    EXPECT_EQ(env.contains(v.name), v.value.has_value()) << "init " << v.name;
    // env is const, and operator[] on a const json object must not be given a missing key. The
    // check above has already reported the absence, so the value is simply skipped.
    if (v.value && env.contains(v.name)) {
      EXPECT_EQ(env[v.name], *v.value) << "init " << v.name;
    }
  }

  auto env_sets = runs_with(runs, "env");
  ASSERT_EQ(env_sets.size(), 4u);
  // Compared by position, so the order of the variables is fixed too. The count is asserted before
  // the loop because it indexes four entries.
  const std::vector<nlohmann::json> expected_args{
      {exe.string(), "env", "set", "HTTP_PROXY", ""},
      {exe.string(), "env", "set", "HTTPS_PROXY", ""},
      {exe.string(), "env", "set", "ALL_PROXY", ""},
      {exe.string(), "env", "set", "NO_PROXY", "*"},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(env_sets[i]["argv"], expected_args[i]) << "env set run " << i;
    const auto& e = env_sets[i]["env"];
    EXPECT_EQ(e.value("TERM", ""), "dumb");
    EXPECT_EQ(e.value("CI", ""), "true");
    EXPECT_FALSE(e.contains("NON_INTERACTIVE")) << "env set runs get four of the five";
    // The fallback "absent" differs from the expected empty string, so a variable that is missing
    // altogether fails the check.
    EXPECT_EQ(e.value("HTTP_PROXY", "absent"), "");
    EXPECT_EQ(e.value("https_proxy", "absent"), "");
  }

  // Relayed output and ticks vary in number and fall between the other events; with them removed,
  // the remaining sequence is fixed.
  auto events = testing::without_output_and_ticks(w.log().events());
  testing::expect_sequence(events,
                           {P("init", 42, "步骤 1/2: 准备执行 init 命令..."),
                            L("INFO", "Kestro 未初始化，开始执行初始化"),
                            P("init", 44, "步骤 2/2: 执行 init 命令..."),
                            P("init", 60, "init 命令执行成功"),
                            L("INFO", "kestro init 命令执行成功"),
                            L("DEBUG", "设置 ZoDuz 代理环境变量，禁用系统代理")},
                           "init");
}

TEST(ServiceInit, TheInitRunsOutputArrivesBeforeItsVerdict) {
  World w;
  ScopedEnv bad("FAKE_ZODUZ_BAD_UTF8", "1");
  ScopedEnv chatty("FAKE_ZODUZ_CHATTY", "3000");
  const fs::path exe = testing::provision_service(w.local_data());
  auto result = run_init(w, exe, testing::fast_settings(w.port()));
  ASSERT_TRUE(result) << result.error();

  const auto events = w.log().events();
  // size() stands for "not found", so the assertion after the loop fails if the verdict is
  // missing.
  std::size_t verdict = events.size();
  for (std::size_t i = 0; i < events.size(); ++i)
    if (events[i].is_progress() && events[i].message() == "init 命令执行成功") verdict = i;
  ASSERT_LT(verdict, events.size());

  // Only events before the verdict are counted, so a single line that arrives late makes a total
  // fall short. Lines from standard output carry the level INFO and those from standard error
  // ERROR.
  std::size_t out_lines = 0, err_lines = 0;
  bool saw_after = false, saw_replacement = false;
  for (std::size_t i = 0; i < verdict; ++i) {
    const auto& e = events[i];
    if (!e.is_log() || !e.message().starts_with("[kestro init] ")) continue;
    (e.level() == "INFO" ? out_lines : err_lines)++;
    saw_after = saw_after || e.message() == "[kestro init] init after";
    // These three bytes are U+FFFD, the replacement character, in UTF-8. Finding it shows that
    // invalid input is converted and relayed, not dropped.
    saw_replacement = saw_replacement || e.message().find("\xEF\xBF\xBD") != std::string::npos;
    EXPECT_TRUE(e.level() == "INFO" || e.level() == "ERROR") << e.describe();
  }
  // initialising line + 3 bad-UTF-8 lines + 3000 chatty lines on stdout; 1 + 1 + 3000 on stderr.
  EXPECT_EQ(out_lines, 3004u);
  EXPECT_EQ(err_lines, 3002u);
  EXPECT_TRUE(saw_after) << "lines after an invalid one are still relayed";
  EXPECT_TRUE(saw_replacement);
}

// Returns once the init run that the fake recorded has exited (a generous
// guard only keeps a failing test finite).
bool init_run_exited(const fs::path& record) {
  for (const auto& run : testing::recorded_runs(record)) {
    if (run["argv"].size() < 2 || run["argv"][1] != "init") continue;
    // A pidfd becomes readable when its process ends, so poll can wait for a process that belongs
    // to someone else's wait call.
    platform::UniqueFd pidfd(platform::open_pidfd(run["pid"].get<pid_t>()));
    // A run that can no longer be opened counts as not exited, so the caller reports a failure
    // instead of going on without having waited.
    if (!pidfd.valid()) return false;
    pollfd p{pidfd.get(), POLLIN, 0};
    // poll returns 1 when the run has ended, 0 when the minute is over and -1 on an error; the
    // last two both give false.
    return ::poll(&p, 1, 60000) == 1;
  }
  return false;
}

// A busy machine relays slowly: here the relays are held at the run's first
// line until the run has exited, and the grace for streams that something
// else holds has long passed by then. Nothing holds these streams any more,
// so the verdict still waits for every line the run left in them.
TEST(ServiceInit, OutputRelayedSlowlyStillArrivesBeforeTheVerdict) {
  World w;
  ScopedEnv chatty("FAKE_ZODUZ_CHATTY", "200");  // fits in the pipes: the run exits while its output waits
  const fs::path exe = testing::provision_service(w.local_data());
  ZoduzSettings settings = testing::fast_settings(w.port());
  // One millisecond, so the grace is over long before the held relay goes on. If the verdict
  // depended on the grace alone, it would come ahead of the output.
  settings.init_output_grace = std::chrono::milliseconds(1);
  // Atomic because the listener sets it on a relay's thread while the test reads it from its own.
  std::atomic<bool> held{false};
  // Delivered on the relay's own thread, after the log has the line.
  w.app().events().listen("zoduz-log", shell::EventTarget::any(), [&](const std::string& text) {
    // exchange returns the previous value, so the first matching line gets false and goes on to
    // wait, and later ones return at once. Other log lines leave at the left-hand test and do not
    // use up the one hold.
    if (text.find("[kestro init] ") == std::string::npos || held.exchange(true)) return;
    EXPECT_TRUE(init_run_exited(w.record())) << "the init run did not end";
  });
  auto result = run_init(w, exe, settings);
  ASSERT_TRUE(result) << result.error();
  // Shows that the listener did hold a line; without that the counts below would prove nothing
  // about slow relaying.
  ASSERT_TRUE(held);

  const auto events = w.log().events();
  std::size_t out_lines = 0, err_lines = 0, verdict_at = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    // Noted before the count below, which stops as soon as a verdict is known, so lines after it
    // are left out.
    if (e.is_progress() && e.message() == "init 命令执行成功") verdict_at = i;
    if (verdict_at == events.size() && e.is_log() && e.message().starts_with("[kestro init] "))
      (e.level() == "INFO" ? out_lines : err_lines)++;
  }
  ASSERT_LT(verdict_at, events.size());
  EXPECT_EQ(out_lines, 201u) << "the initialising line and 200 chatty ones, before the verdict";
  EXPECT_EQ(err_lines, 201u);
}

TEST(ServiceInit, AnOverlongOutputLineIsRelayedInPiecesOfTheLimit) {
  World w;
  ScopedEnv chatty("FAKE_ZODUZ_CHATTY", "1");
  const fs::path exe = testing::provision_service(w.local_data());
  ZoduzSettings settings = testing::fast_settings(w.port());
  settings.relay_line_limit = 40;
  auto result = run_init(w, exe, settings);
  ASSERT_TRUE(result) << result.error();

  // The standard output lines of the run, in order.
  const std::string prefix = "[kestro init] ";
  // Stored without the prefix, because the limit applies to the text of the line and not to the
  // prefix put before it.
  std::vector<std::string> out;
  for (const auto& e : w.log().events())
    if (e.is_log() && e.level() == "INFO" && e.message().starts_with(prefix))
      out.push_back(e.message().substr(prefix.size()));
  // "init out 0 " and 80 x: 91 bytes, relayed as 40 + 40 + 11.
  const std::string line = "init out 0 " + std::string(80, 'x');
  auto first = std::find(out.begin(), out.end(), line.substr(0, 40));
  ASSERT_NE(first, out.end());
  // Makes sure that three entries exist from here on, so first + 3 below stays inside the vector.
  ASSERT_GE(out.end() - first, 3);
  EXPECT_EQ(std::vector<std::string>(first, first + 3),
            (std::vector<std::string>{line.substr(0, 40), line.substr(40, 40), line.substr(80)}));
  for (const auto& text : out) EXPECT_LE(text.size(), 40u) << text;
}

// An init that leaves a program running which holds its output open: the
// step goes on once the init run has exited and its grace has passed.
TEST(ServiceInit, AProgramInitLeftRunningDoesNotHoldTheStep) {
  World w;
  // The helper keeps running until this file appears, which puts its end in the hands of the test.
  const fs::path release = w.record().parent_path() / "release-helper";
  ScopedEnv linger("FAKE_ZODUZ_INIT_LINGER", release.string());
  const fs::path exe = testing::provision_service(w.local_data());
  ZoduzSettings settings = testing::fast_settings(w.port());
  settings.init_output_grace = std::chrono::milliseconds(100);
  // Started with a future instead of run_init, because the test has to be able to give up waiting
  // and release the helper while the step may still be running.
  auto done = asio::co_spawn(w.app().runtime().io(), init_zoduz(w.app(), settings, exe.string(), 40, 60),
                             asio::use_future);
  // The helper holds the streams until it is released; a step that waited
  // for them would never end (the deadline only keeps a failing test finite).
  const bool ended = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Written before the assertion, so the helper is let go even when the test is about to fail.
  testing::write_bytes(release, "");
  ASSERT_TRUE(ended) << "the step waited for the helper's streams";
  auto result = done.get();
  ASSERT_TRUE(result) << result.error();
  auto events = testing::without_output_and_ticks(w.log().events());
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [](const auto& e) { return testing::matches(e, P("init", 60, "init 命令执行成功")); }));
}

// Quitting while the init run works ends the application without waiting
// for the run, which goes on by itself.
TEST(ServiceInit, QuittingDuringTheInitRunDoesNotWaitForIt) {
  World w;
  const fs::path release = w.root() / "release-init";
  ScopedEnv hold("FAKE_ZODUZ_INIT_HOLD", release.string());
  const fs::path exe = testing::provision_service(w.local_data());
  const ZoduzSettings settings = testing::fast_settings(w.port());  // outlives the step: it ends with the application
  // Detached because nobody collects the result: the application is taken down while the step is
  // still under way.
  asio::co_spawn(w.app().runtime().io(), init_zoduz(w.app(), settings, exe.string(), 40, 60), asio::detached);
  // Waits for the first line of the run, which proves that the process has started. Quitting
  // earlier could pass without an init run to wait for.
  ASSERT_TRUE(w.log().wait_for([](const auto& events) {
    return std::any_of(events.begin(), events.end(),
                       [](const auto& e) { return e.is_log() && e.message() == "[kestro init] initialising with defaults"; });
  }));

  // Quits on another thread so that the time can be limited; called directly, a quit that blocks
  // would hang the test before it could release the run.
  auto quit = std::async(std::launch::async, [&] { w.restart_app(); });
  // The deadline only keeps a failing test finite: a quit that waits for
  // the held run would end only once the run is released below.
  const bool quit_at_once = quit.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  testing::write_bytes(release, "");
  // Safe to wait without a limit now: the run has been released, so even a quit that waited for it
  // comes to an end.
  quit.get();
  EXPECT_TRUE(quit_at_once) << "quitting waited for the init run";
}

TEST(ServiceInit, TheTickerMovesTheProgressWhileInitWorks) {
  World w;
  ScopedEnv delay("FAKE_ZODUZ_INIT_DELAY_MS", "600");
  const fs::path exe = testing::provision_service(w.local_data());
  auto result = run_init(w, exe, testing::fast_settings(w.port()));
  ASSERT_TRUE(result) << result.error();

  const auto events = w.log().events();
  std::vector<double> ticks;
  // Set when the success message goes by, so any tick found after it is caught.
  bool verdict_seen = false;
  for (const auto& e : events) {
    if (!e.is_progress()) continue;
    if (e.message() == "init 命令执行成功") verdict_seen = true;
    // The ticks repeat the message of the step that opened at 44, so a value above 44 is what
    // tells them from that first event.
    if (e.message() == "步骤 2/2: 执行 init 命令..." && e.progress() > 44) {
      EXPECT_FALSE(verdict_seen) << "no tick after the verdict";
      ticks.push_back(e.progress());
    }
  }
  ASSERT_FALSE(ticks.empty());
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    // The way from 44 to 58 is divided into 60 steps of about 0.2333, so the first ticks are near
    // 44.2333 and 44.4667. The tolerance is just for floating-point rounding.
    EXPECT_NEAR(ticks[i], 44 + (i + 1) * (58.0 - 44) / 60, 1e-9) << "tick " << i;
    EXPECT_LE(ticks[i], 58);
  }
}

TEST(ServiceInit, TheTickerStopsAtTheCeiling) {
  World w;
  ScopedEnv delay("FAKE_ZODUZ_INIT_DELAY_MS", "1500");
  const fs::path exe = testing::provision_service(w.local_data());
  auto settings = testing::fast_settings(w.port());
  // Five ticks of 10 ms take about 50 ms, while init works for 1,500 ms, so there is ample time
  // for a sixth if the limit did not hold. Equal steps are (58 - 44) / 5 = 2.8, and the fifth ends
  // at 44 + 5 * 2.8 = 58.
  settings.init_tick_limit = 5;
  settings.init_tick_interval = std::chrono::milliseconds(10);
  ASSERT_TRUE(run_init(w, exe, settings));
  std::vector<double> ticks;
  for (const auto& e : w.log().events())
    if (e.is_progress() && e.message() == "步骤 2/2: 执行 init 命令..." && e.progress() > 44) ticks.push_back(e.progress());
  ASSERT_EQ(ticks.size(), 5u);
  EXPECT_NEAR(ticks.back(), 58, 1e-9);
}

// The row with exit code -1 expects 255, since a process passes on only the low eight bits of its
// exit code and -1 has all of them set. A program that cannot be started has no exit code, so it
// has its own error text and sends no further progress event.
TEST(ServiceInit, FailuresOfTheInitRunEndTheStep) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    bool missing_executable;
    std::string error;  // a prefix when it ends in ": "
    std::vector<testing::Expected> tail;  // after the events 42, line, 44
  } cases[] = {
      {"exit code 1", {{"FAKE_ZODUZ_INIT_EXIT", "1"}}, false, "init 命令执行失败，退出码: Some(1)",
       {P("init", 50, "init 命令执行失败，退出码: Some(1)")}},
      {"a negative exit code", {{"FAKE_ZODUZ_INIT_EXIT", "-1"}}, false, "init 命令执行失败，退出码: Some(255)",
       {P("init", 50, "init 命令执行失败，退出码: Some(255)")}},
      {"no executable", {}, true, "启动 init 命令失败: ", {}},
  };
  for (const auto& c : cases) {
    World w;
    // Lives as long as the row, so the variables stay set through the whole run and are given up
    // before the next row begins.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    // A path in the usual place with nothing provisioned there, so starting the process is what
    // fails.
    const fs::path exe = c.missing_executable ? w.local_data() / "kestro-1.0.6" / "kestro.exe"
                                              : testing::provision_service(w.local_data());
    auto result = run_init(w, exe, testing::fast_settings(w.port()));
    ASSERT_FALSE(result) << c.name;
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(result.error().starts_with(c.error)) << c.name << ": " << result.error();
    } else {
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
    auto events = testing::without_output_and_ticks(w.log().events());
    std::vector<testing::Expected> expected{P("init", 42, "步骤 1/2: 准备执行 init 命令..."),
                                            L("INFO", "Kestro 未初始化，开始执行初始化"),
                                            P("init", 44, "步骤 2/2: 执行 init 命令...")};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    testing::expect_sequence(events, expected, c.name);
    // The exact count rules out additional events, such as a success message after the failure.
    EXPECT_EQ(events.size(), expected.size()) << c.name;
    EXPECT_TRUE(runs_with(testing::recorded_runs(w.record()), "env").empty()) << c.name << ": no env set run";
  }
}

// The proxy settings are optional for the step: whether a run exits with an error or has to be cut
// off at its time limit, the step still succeeds and leaves one DEBUG line for each variable.
TEST(ServiceInit, EnvSetRunsNeverFailTheStep) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::chrono::milliseconds limit;
    std::function<std::string(const char* variable)> line;  // the DEBUG line of each run
  } cases[] = {
      {"exit code 2", {{"FAKE_ZODUZ_ENV_SET_EXIT", "2"}}, std::chrono::seconds(20),
       [](const char* v) { return "设置环境变量 " + std::string(v) + " 失败，退出码: Some(2)"; }},
      {"a run that never ends", {{"FAKE_ZODUZ_ENV_SET_HANG", "1"}}, std::chrono::milliseconds(1500),
       [](const char* v) { return "设置环境变量 " + std::string(v) + " 超时（1500毫秒），已跳过"; }},
  };
  for (const auto& c : cases) {
    World w;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    const fs::path exe = testing::provision_service(w.local_data());
    auto settings = testing::fast_settings(w.port());
    // The limit shows up in the expected message as 1500毫秒, so the limit and the text of that row
    // have to be changed together.
    settings.env_set_timeout = c.limit;
    auto result = run_init(w, exe, settings);
    ASSERT_TRUE(result) << c.name << ": " << result.error();

    std::vector<std::string> lines;
    for (const auto& e : testing::without_output_and_ticks(w.log().events()))
      if (e.is_log() && e.message().starts_with("设置环境变量 ")) lines.push_back(e.message());
    // All four lines in their order show that one failed run does not keep the following ones from
    // being tried.
    EXPECT_EQ(lines, (std::vector<std::string>{c.line("HTTP_PROXY"), c.line("HTTPS_PROXY"), c.line("ALL_PROXY"),
                                               c.line("NO_PROXY")}))
        << c.name;
  }
}

TEST(ServiceInit, EnvSetOutputIsTrimmedAndCarriesTheVariable) {
  World w;
  const fs::path exe = testing::provision_service(w.local_data());
  ASSERT_TRUE(run_init(w, exe, testing::fast_settings(w.port())));
  const std::string expected = "[kestro env set NO_PROXY] stored NO_PROXY";
  // Waits for the line instead of reading the log once, so the test does not depend on this output
  // having arrived by the time the step returns.
  ASSERT_TRUE(w.log().wait_for([&](const std::vector<testing::Event>& events) {
    for (const auto& e : events)
      if (e.is_log() && e.message() == expected) return true;
    return false;
  })) << "the fake prints \"  stored NO_PROXY  \" and a blank line";
  // Covers the lines of all the variables seen so far, not just the last. back() is valid because
  // a message that passed the prefix check is not empty.
  for (const auto& e : w.log().events()) {
    if (!e.message().starts_with("[kestro env set ")) continue;
    EXPECT_EQ(e.level(), "DEBUG");
    EXPECT_NE(e.message().back(), ' ') << e.message();
  }
}

// From 50 to 50 there is no room for the bar to move, so ticks would merely repeat the same value.
// The delay gives the ticker time to send some if it ran, which makes the count of three
// meaningful.
TEST(ServiceInit, AZeroWidthBandSendsNoTicks) {
  World w;
  ScopedEnv delay("FAKE_ZODUZ_INIT_DELAY_MS", "200");
  const fs::path exe = testing::provision_service(w.local_data());
  auto result = testing::run(w.app(), init_zoduz(w.app(), testing::fast_settings(w.port()), exe.string(), 50, 50));
  ASSERT_TRUE(result) << result.error();
  std::size_t progress = 0;
  for (const auto& e : w.log().events())
    if (e.is_progress()) ++progress;
  EXPECT_EQ(progress, 3u) << "p1, p2 and the verdict";
}

}  // namespace
}  // namespace kestro::zoduz
