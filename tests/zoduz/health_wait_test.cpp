#include <atomic>

#include <gtest/gtest.h>

#include "fakes/fake_http_server.hpp"
#include "net/replies.hpp"
#include "zoduz/health_wait.hpp"
#include "zoduz_test_support.hpp"

namespace kestro::zoduz {
namespace {

using testing::EventLog;
using testing::L;
using testing::P;

// A service root that answers `failures` times with 503, then with `status`.
class FakeRoot {
 public:
  FakeRoot(int status, int failures = 0) : failures_(std::make_shared<std::atomic<int>>(failures)) {
    server_.add(net::http::verb::get, "/", [status, left = failures_](net::Request) -> asio::awaitable<net::Response> {
      if (left->fetch_sub(1) > 0) co_return net::text_reply(net::http::status::service_unavailable, "warming up");
      co_return net::text_reply(static_cast<net::http::status>(status), "body that nobody reads");
    });
    EXPECT_TRUE(server_.start());
  }
  std::uint16_t port() const { return server_.port(); }
  std::size_t probes() const { return server_.count("/"); }

 private:
  std::shared_ptr<std::atomic<int>> failures_;
  fakes::FakeHttpServer server_;
};

TEST(HealthProbe, AnyStatusBelow500IsAnAnswer) {
  struct Case {
    int status;
    std::optional<std::string> error;
  } cases[] = {
      {200, std::nullopt},
      {201, std::nullopt},
      {302, std::nullopt},
      {404, std::nullopt},
      {499, std::nullopt},
      {500, "Kestro 服务返回错误状态码: 500 Internal Server Error"},
      {503, "Kestro 服务返回错误状态码: 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    kestro::testing::HeadlessApp h;
    h.start();
    EventLog log(h.app());
    FakeRoot root(c.status);
    auto probe = testing::run(h.app(), check_zoduz_health(h.app(), testing::fast_settings(root.port())));
    std::vector<testing::Expected> lines{L("INFO", "Kestro服务启动中...")};
    if (c.error) {
      ASSERT_FALSE(probe) << c.status;
      EXPECT_EQ(probe.error(), *c.error);
    } else {
      EXPECT_TRUE(probe) << c.status << ": " << probe.error();
      lines.push_back(L("INFO", "Kestro 服务启动成功，即将跳转..."));
    }
    testing::expect_sequence(log.events(), lines, "status " + std::to_string(c.status));
    EXPECT_EQ(log.events().size(), lines.size()) << c.status;
  }
}

TEST(HealthProbe, NobodyListeningIsNoConnection) {
  kestro::testing::HeadlessApp h;
  h.start();
  EventLog log(h.app());
  testing::ScopedEnv proxy("http_proxy", "http://127.0.0.1:1");  // a proxy must not divert the probe
  auto probe = testing::run(h.app(), check_zoduz_health(h.app(), testing::fast_settings(testing::unused_port())));
  ASSERT_FALSE(probe);
  EXPECT_TRUE(probe.error().starts_with("无法连接到 Kestro 服务: ")) << probe.error();
  testing::expect_sequence(log.events(), {L("INFO", "Kestro服务启动中..."), L("INFO", "Kestro服务启动中")}, "refused");
}

TEST(HealthProbe, AServiceThatNeverAnswersTimesOut) {
  testing::World w;
  testing::ScopedEnv silent("FAKE_ZODUZ_APP_MODE", "silent");
  platform::SpawnOptions options;
  options.out = platform::Stdio::pipe;
  auto service = platform::Child::spawn(
      {testing::fake_service_exe.string(), "app", "--host", "127.0.0.1", "--port", std::to_string(w.port())},
      std::move(options));
  ASSERT_TRUE(service) << service.error();
  platform::LineReader ready(*service->take_stdout());
  ASSERT_TRUE(ready.next_line());  // listening

  auto settings = testing::fast_settings(w.port());
  settings.probe_timeout = std::chrono::milliseconds(300);
  auto probe = testing::run(w.app(), check_zoduz_health(w.app(), settings));
  ASSERT_FALSE(probe);
  EXPECT_TRUE(probe.error().starts_with("无法连接到 Kestro 服务: ")) << probe.error();
  EXPECT_NE(probe.error().find("timeout"), std::string::npos) << probe.error();
  (void)service->kill();
  (void)service->wait();
}

struct WaitOutcome {
  std::vector<testing::Event> events;
};

WaitOutcome wait_healthy(std::uint16_t port, int attempts, double start, double end) {
  kestro::testing::HeadlessApp h;
  h.start();
  EventLog log(h.app());
  auto settings = testing::fast_settings(port);
  settings.health_attempts = attempts;
  settings.health_pause = std::chrono::milliseconds(1);
  // Only a margin: these services answer or refuse at once.
  settings.probe_timeout = std::chrono::seconds(10);
  testing::run(h.app(), wait_zoduz_healthy(h.app(), settings, start, end));
  return {log.events()};
}

std::vector<testing::Event> progress_only(const std::vector<testing::Event>& events) {
  std::vector<testing::Event> out;
  for (const auto& e : events)
    if (e.is_progress()) out.push_back(e);
  return out;
}

TEST(HealthWait, AServiceThatAnswersAtOnceEndsTheStartUp) {
  FakeRoot root(200);
  auto out = wait_healthy(root.port(), 30, 80, 100);
  testing::expect_sequence(out.events,
                           {L("INFO", "执行健康检查 (1/30)"), L("INFO", "Kestro服务启动中..."),
                            L("INFO", "Kestro 服务启动成功，即将跳转..."), L("INFO", "Kestro 服务健康检查成功"),
                            P("start", 95, "Kestro 服务启动成功，正在完成初始化..."),
                            P("complete", 100, "Kestro 服务启动成功")},
                           "first probe");
  EXPECT_EQ(out.events.size(), 6u);
}

TEST(HealthWait, EndingsAndTheirProgressValues) {
  struct Case {
    const char* name;
    bool listening;
    int failures;  // 503 answers before the first 200
    double start, end;
    std::size_t retries;
    double closing_start;
    const char* closing_message;
    const char* complete_message;
  } cases[] = {
      {"nobody listens: 29 retries, then the time-out ending", false, 0, 80, 100, 29, 80 + 29 * (20.0 / 30),
       "Kestro 服务启动完成，正在完成初始化...", "Kestro 服务启动完成"},
      {"503 twice, then an answer", true, 2, 80, 100, 2, 95, "Kestro 服务启动成功，正在完成初始化...",
       "Kestro 服务启动成功"},
      {"an answer at the last attempt", true, 29, 80, 100, 29, 80 + 29 * (20.0 / 30),
       "Kestro 服务启动成功，正在完成初始化...", "Kestro 服务启动成功"},
      {"a band from 72", true, 3, 72, 100, 3, 95, "Kestro 服务启动成功，正在完成初始化...", "Kestro 服务启动成功"},
  };
  for (const auto& c : cases) {
    std::optional<FakeRoot> root;
    if (c.listening) root.emplace(200, c.failures);
    const std::uint16_t port = root ? root->port() : testing::unused_port();
    auto out = wait_healthy(port, 30, c.start, c.end);
    auto progress = progress_only(out.events);
    ASSERT_EQ(progress.size(), c.retries + 2) << c.name;
    const double step = (c.end - c.start) / 30;
    for (std::size_t k = 1; k <= c.retries; ++k) {
      const auto& e = progress[k - 1];
      EXPECT_TRUE(testing::matches(
          e, P("start", c.start + k * step, "步骤 3/3: 正在检查服务状态... (" + std::to_string(k) + "/30)")))
          << c.name << ": " << e.describe();
    }
    EXPECT_TRUE(testing::matches(progress[c.retries], P("start", c.closing_start, c.closing_message)))
        << c.name << ": " << progress[c.retries].describe();
    EXPECT_TRUE(testing::matches(progress.back(), P("complete", c.end, c.complete_message)))
        << c.name << ": " << progress.back().describe();
    bool warned = false;
    for (const auto& e : out.events) warned = warned || (e.is_log() && e.level() == "WARN");
    EXPECT_EQ(warned, !c.listening) << c.name;
  }
}

TEST(HealthWait, RetriesPass95AndTheWarningIsTheOnlySignOfATimeOut) {
  auto out = wait_healthy(testing::unused_port(), 30, 80, 100);
  auto progress = progress_only(out.events);
  ASSERT_EQ(progress.size(), 31u);
  EXPECT_LT(progress[21].progress(), 95) << "attempt 22";
  EXPECT_GT(progress[22].progress(), 95) << "attempt 23: retries are not capped";
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i].progress(), progress[i - 1].progress());
  std::size_t attempt_lines = 0;
  for (const auto& e : out.events) {
    if (e.is_log() && e.message().starts_with("执行健康检查 (")) ++attempt_lines;
  }
  EXPECT_EQ(attempt_lines, 30u);
  const auto& warning = out.events[out.events.size() - 3];
  EXPECT_TRUE(testing::matches(warning, L("WARN", "Kestro 服务健康检查超时，但将继续运行"))) << warning.describe();
}

TEST(HealthWait, FailedSendsNeverStopTheWait) {
  kestro::testing::HeadlessApp h;
  h.start();
  std::atomic<int> progress_calls{0};
  h.app().events().listen("zoduz-progress", shell::EventTarget::any(), [&](const std::string&) {
    ++progress_calls;
    throw std::runtime_error("no window");
  });
  h.app().events().listen("zoduz-log", shell::EventTarget::any(),
                          [](const std::string&) { throw std::runtime_error("no window"); });
  auto settings = testing::fast_settings(testing::unused_port());
  settings.health_attempts = 3;
  settings.health_pause = std::chrono::milliseconds(1);
  testing::run(h.app(), wait_zoduz_healthy(h.app(), settings, 80, 100));
  EXPECT_EQ(progress_calls.load(), 4) << "two retries, the closing start and complete";
}

}  // namespace
}  // namespace kestro::zoduz
