/*
 * Launches a fake service executable through start_zoduz_app and checks the logged events, the
 * recorded command line and environment, and whether an old instance survives. A World supplies
 * folders, port, application and log, while ScopedEnv changes the test's own environment, which
 * the started processes inherit. The launch returns once the process is started, so the tests wait
 * on the log for the end of the health wait. Two further tests start no process and check the
 * progress arithmetic and the lists of environment changes.
 */
#include <gtest/gtest.h>

#include "zoduz/service_environment.hpp"
#include "zoduz/service_launch.hpp"
#include "zoduz_test_support.hpp"

namespace kestro::zoduz {
namespace {

using testing::L;
using testing::P;
using testing::ScopedEnv;
using testing::World;
namespace fs = std::filesystem;

TEST(ServiceLaunch, ProgressPointsAreFixedSharesOfTheBand) {
  struct Case {
    double start, end;
    double p1, p2, p3;
  } cases[] = {
      {40, 100, 43, 49, 58},
      {60, 100, 62, 66, 72},
      {50, 50, 50, 50.01, 50.02},  // a band without width still rises
  };
  // The points lie 5, 15 and 30 percent into the band: from 40 to 100 the width is 60, which gives
  // 40 + 3, 40 + 9 and 40 + 18. Without a width all three would be 50, so the second and third are
  // lifted by 0.01 and 0.02.
  for (const auto& c : cases) {
    auto p = launch_points(c.start, c.end);
    EXPECT_NEAR(p.p1, c.p1, 1e-9) << c.start << "-" << c.end;
    EXPECT_NEAR(p.p2, c.p2, 1e-9) << c.start << "-" << c.end;
    EXPECT_NEAR(p.p3, c.p3, 1e-9) << c.start << "-" << c.end;
  }
}

TEST(ServiceLaunch, TheServiceStartsWithItsCommandLineAndEnvironment) {
  World w;
  // The parent holds a real value here, so an empty one in the child proves that the launch
  // overwrote it. CI is unset because build machines often define it, and an inherited one would
  // fail the check below.
  ScopedEnv proxy("HTTPS_PROXY", "http://proxy.invalid:3128");
  ScopedEnv ci("CI", std::nullopt);
  const fs::path exe = testing::provision_service(w.local_data());
  auto result = testing::run(w.app(), start_zoduz_app(w.app(), testing::fast_settings(w.port()), exe.string(), 40, 100));
  ASSERT_TRUE(result) << result.error();
  // A good result says no more than that the process started; the health wait goes on afterwards
  // and reports its end as an event.
  ASSERT_TRUE(w.log().wait_for_complete());

  std::optional<nlohmann::json> app_run;
  for (const auto& r : testing::recorded_runs(w.record()))
    if (r["argv"].size() > 1 && r["argv"][1] == "app") app_run = r;
  ASSERT_TRUE(app_run);
  EXPECT_EQ((*app_run)["argv"],
            (nlohmann::json{exe.string(), "app", "--host", "127.0.0.1", "--port", std::to_string(w.port())}));
  const auto& env = (*app_run)["env"];
  EXPECT_EQ(env.value("ZODUZ_CORS_ORIGINS", ""), "http://localhost:1420,kestro://localhost,http://kestro.localhost");
  EXPECT_EQ(env.value("NO_PROXY", ""), "*");
  EXPECT_EQ(env.value("no_proxy", ""), "*");
  // The fallback "absent" keeps two cases apart: a removed variable would yield it, a variable set
  // empty yields an empty string.
  EXPECT_EQ(env.value("HTTPS_PROXY", "absent"), "") << "set empty, not removed";
  EXPECT_FALSE(env.contains("NON_INTERACTIVE")) << "the app run gets none of the init run's variables";
  EXPECT_FALSE(env.contains("CI"));

  // The service's output can arrive between any two steps, so the order is checked on a filtered
  // list. The index returned below points just past the matched events, where the first health
  // check must stand.
  auto events = testing::without_output_and_ticks(w.log().events());
  std::size_t at = testing::expect_sequence(events,
                                            {P("start", 43, "步骤 1/3: 检查并终止已运行的进程..."),
                                             P("start", 49, "步骤 2/3: 启动 kestro app 服务..."),
                                             L("INFO", "Kestro服务启动中..."), L("INFO", "Kestro服务启动中"),
                                             L("INFO", "开始启动 kestro app: " + exe.string()),
                                             P("start", 58, "步骤 3/3: 检查服务健康状态..."),
                                             L("INFO", "Kestro 服务初始化成功,开始连接...")},
                                            "launch");
  EXPECT_TRUE(testing::matches(events.back(), P("complete", 100, "Kestro 服务启动成功"))) << events.back().describe();
  ASSERT_GT(events.size(), at);
  EXPECT_TRUE(testing::matches(events[at], L("INFO", "执行健康检查 (1/600)"))) << events[at].describe();

  // The service's own lines keep reaching the pages with their levels.
  ASSERT_TRUE(w.log().wait_for([](const std::vector<testing::Event>& all) {
    bool out = false, err = false;
    for (const auto& e : all) {
      out = out || (e.level() == "INFO" && e.message().starts_with("[kestro app] kestro app listening on 127.0.0.1:"));
      err = err || (e.level() == "ERROR" && e.message() == "[kestro app] app: ready");
    }
    return out && err;
  }));
}

TEST(ServiceLaunch, AMissingExecutableFailsAfterTheAnnouncedSteps) {
  World w;
  const fs::path exe = w.local_data() / "kestro-1.0.6" / "kestro.exe";
  auto result = testing::run(w.app(), start_zoduz_app(w.app(), testing::fast_settings(w.port()), exe.string(), 60, 100));
  // The failure comes back as the result and not as an event; start_zoduz turns such a result into
  // an ERROR line.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "启动 app 命令失败: No such file or directory (os error 2)");
  auto events = w.log().events();
  testing::expect_sequence(events,
                           {P("start", 62, "步骤 1/3: 检查并终止已运行的进程..."),
                            P("start", 66, "步骤 2/3: 启动 kestro app 服务..."), L("INFO", "Kestro服务启动中..."),
                            L("INFO", "Kestro服务启动中"), L("INFO", "开始启动 kestro app: " + exe.string()),
                            P("start", 72, "步骤 3/3: 检查服务健康状态...")},
                           "missing");
  EXPECT_EQ(events.size(), 6u) << "no relay and no health wait";
}

// The old instance keeps the port, so the new service cannot have it and
// ends: that ends the start-up as failed, never as done.
TEST(ServiceLaunch, AnOldInstanceAnsweringWithErrorsIsNotReplaced) {
  World w;
  // Set before the spawn because a process takes its environment when it starts. The count is far
  // beyond the probes this test makes, so the old instance keeps answering with errors.
  ScopedEnv failing("FAKE_ZODUZ_503_COUNT", "1000000");
  platform::SpawnOptions options;
  options.out = platform::Stdio::pipe;
  auto old = platform::Child::spawn(
      {testing::fake_service_exe.string(), "app", "--host", "127.0.0.1", "--port", std::to_string(w.port())},
      std::move(options));
  ASSERT_TRUE(old) << old.error();
  platform::LineReader ready(*old->take_stdout());
  ASSERT_TRUE(ready.next_line());

  const fs::path exe = testing::provision_service(w.local_data());
  auto settings = testing::fast_settings(w.port());
  settings.health_pause = std::chrono::minutes(10);  // its end, not a count of attempts, ends the wait
  // The start counts as done although the new service is about to end; its exit shows up later, as
  // the message waited for below.
  ASSERT_TRUE(testing::run(w.app(), start_zoduz_app(w.app(), settings, exe.string(), 40, 100)));
  const std::string failure = "启动 zoduz 失败: Kestro 服务已退出 (退出码 1)";
  ASSERT_TRUE(w.log().wait_for([&](const std::vector<testing::Event>& events) {
    for (const auto& e : events)
      if (e.message() == failure) return true;
    return false;
  }));
  // An instance that answers 503 is not taken for a running service, so no replacement is
  // announced and no process is ended.
  for (const auto& e : w.log().events()) {
    EXPECT_NE(e.message(), "检测到 Kestro 服务正在运行，正在终止旧进程...");
    EXPECT_FALSE(e.message().starts_with("正在终止进程 PID: ")) << e.describe();
    EXPECT_FALSE(e.is_progress() && e.stage() == "complete") << e.describe();
  }
  EXPECT_FALSE(old->try_wait().value_or(std::nullopt)) << "the old instance still runs";
}

TEST(ServiceEnvironment, EachRunGetsItsOwnChangesInOrder) {
  auto names = [](const std::vector<EnvChange>& changes) {
    std::vector<std::string> out;
    // Keeps a removal apart from an empty value: HTTP_PROXY set to nothing reads "HTTP_PROXY=",
    // while a removal would read "HTTP_PROXY removed".
    for (const auto& c : changes) out.push_back(c.name + (c.value ? "=" + *c.value : " removed"));
    return out;
  };
  EXPECT_EQ(names(init_run_changes()),
            (std::vector<std::string>{"TERM=dumb", "NO_INTERACTIVE=1", "NON_INTERACTIVE=1", "CI=true", "FORCE_COLOR=0",
                                      "HTTP_PROXY=", "HTTPS_PROXY=", "ALL_PROXY=", "NO_PROXY=*",
                                      "http_proxy=", "https_proxy=", "all_proxy=", "no_proxy=*"}));
  // Unlike the init run, this one gets no NON_INTERACTIVE and neither spelling of NO_PROXY.
  EXPECT_EQ(names(env_set_run_changes()),
            (std::vector<std::string>{"TERM=dumb", "NO_INTERACTIVE=1", "CI=true", "FORCE_COLOR=0", "HTTP_PROXY=",
                                      "HTTPS_PROXY=", "ALL_PROXY=", "http_proxy=",
                                      "https_proxy=", "all_proxy="}));
  EXPECT_EQ(names(app_run_changes()),
            (std::vector<std::string>{"ZODUZ_CORS_ORIGINS=http://localhost:1420,kestro://localhost,http://kestro.localhost",
                                      "HTTP_PROXY=", "HTTPS_PROXY=", "ALL_PROXY=", "NO_PROXY=*",
                                      "http_proxy=", "https_proxy=", "all_proxy=", "no_proxy=*"}));
}

}  // namespace
}  // namespace kestro::zoduz
