#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "fakes/fake_http_server.hpp"
#include "net/replies.hpp"
#include "platform/forked_listener.hpp"
#include "platform/other_accounts.hpp"
#include "zoduz/health_wait.hpp"
#include "zoduz/zoduz_events.hpp"
#include "zoduz_test_support.hpp"

namespace kestro::zoduz {
namespace {

using testing::EventLog;
using testing::L;
using testing::P;

// A service root of the test's own, on a free port, that answers `status`.
class FakeRoot {
 public:
  explicit FakeRoot(int status) {
    server_.add(net::http::verb::get, "/", [status](net::Request) -> asio::awaitable<net::Response> {
      co_return net::text_reply(static_cast<net::http::status>(status), "body that nobody reads");
    });
    EXPECT_TRUE(server_.start(0));
  }
  std::uint16_t port() const { return server_.port(); }

 private:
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

// The service a health wait watches: the fake service on the world's port,
// listening by the time the wait starts, or a process that never listens.
struct Service {
  platform::Child child;
  std::optional<platform::LineReader> output;  // kept open: the service may still write
  std::optional<platform::WritePipe> input;    // closing it ends the idle one
};

Service serving(testing::World& w, std::vector<std::pair<std::string, std::string>> env = {}) {
  platform::SpawnOptions options;
  options.out = platform::Stdio::pipe;
  for (auto& [name, value] : env) options.env.set(name, value);
  auto child = platform::Child::spawn(
      {testing::fake_service_exe.string(), "app", "--host", "127.0.0.1", "--port", std::to_string(w.port())},
      std::move(options));
  EXPECT_TRUE(child) << child.error();
  Service s{std::move(*child), std::nullopt, std::nullopt};
  s.output.emplace(*s.child.take_stdout());
  auto line = s.output->next_line();
  EXPECT_TRUE(line && *line && (*line)->starts_with("kestro app listening")) << "the fake service did not come up";
  return s;
}

// Lives until the test lets it go, and never listens anywhere.
Service idle() {
  platform::SpawnOptions options;
  options.in = platform::Stdio::pipe;
  auto child = platform::Child::spawn({"cat"}, std::move(options));
  EXPECT_TRUE(child) << child.error();
  Service s{std::move(*child), std::nullopt, std::nullopt};
  s.input = s.child.take_stdin();
  return s;
}

ZoduzSettings wait_settings(std::uint16_t port, int attempts = 30) {
  auto settings = testing::fast_settings(port);
  settings.health_attempts = attempts;
  settings.health_pause = std::chrono::milliseconds(1);
  // Only a margin: these services answer or refuse at once.
  settings.probe_timeout = std::chrono::seconds(10);
  return settings;
}

std::vector<testing::Event> wait_healthy(testing::World& w, Service service, ZoduzSettings settings, double start,
                                         double end) {
  testing::run(w.app(), wait_zoduz_healthy(w.app(), settings, std::move(service.child), start, end));
  return w.log().events();
}

std::vector<testing::Event> progress_only(const std::vector<testing::Event>& events) {
  std::vector<testing::Event> out;
  for (const auto& e : events)
    if (e.is_progress()) out.push_back(e);
  return out;
}

bool has_message(const std::vector<testing::Event>& events, const std::string& message) {
  for (const auto& e : events)
    if (e.message() == message) return true;
  return false;
}

std::size_t attempts_in(const std::vector<testing::Event>& events) {
  std::size_t n = 0;
  for (const auto& e : events) n += e.is_log() && e.message().starts_with("执行健康检查 (");
  return n;
}

// Returns once `child` has ended, without reaping it (the wait still holds it).
bool ended_unreaped(const platform::Child& child) {
  pollfd p{child.exit_descriptor(), POLLIN, 0};
  return ::poll(&p, 1, 60000) == 1;
}

// A process that is not ours by the rule the wait applies, started through
// `prefix`: it runs as another account, or in a network namespace of its own.
struct Stranger {
  const char* name;
  std::function<std::optional<std::string>()> prefix_missing;  // why this machine cannot run one
  std::vector<std::string> prefix;

  // Why this machine cannot run one that answers HTTP.
  std::optional<std::string> missing() const {
    if (auto why = prefix_missing()) return why;
    if (::access("/usr/bin/node", X_OK) != 0) return "node is missing";
    return std::nullopt;
  }
};
const Stranger strangers[] = {
    {"another account", test::second_account_missing, test::as_account(65534)},
    {"another network namespace", test::other_namespace_missing, test::in_own_network},
};

// An HTTP server of `stranger` that answers 200 on the loopback `port` of our
// network namespace: it listens on a socket made before the prefix changed
// who or where it runs, and node serves that socket (descriptor 4).
std::unique_ptr<test::ForkedListener> stranger_answering(const Stranger& stranger, std::uint16_t port) {
  auto argv = stranger.prefix;
  argv.insert(argv.end(), {"/bin/sh", "-c", "exec 3>&-; exec /usr/bin/node -e \"$0\"",
                           "require('http').createServer((q, r) => r.end('another program')).listen({fd: 4})"});
  return std::make_unique<test::ForkedListener>(
      test::ForkedListener::Options{.addresses = {{AF_INET, "127.0.0.1"}}, .port = port, .exec = std::move(argv)});
}

TEST(HealthWait, AServiceThatAnswersAtOnceEndsTheStartUp) {
  testing::World w;
  auto events = wait_healthy(w, serving(w), wait_settings(w.port()), 80, 100);
  testing::expect_sequence(events,
                           {L("INFO", "执行健康检查 (1/30)"), L("INFO", "Kestro服务启动中..."),
                            L("INFO", "Kestro 服务启动成功，即将跳转..."), L("INFO", "Kestro 服务健康检查成功"),
                            P("start", 95, "Kestro 服务启动成功，正在完成初始化..."),
                            P("complete", 100, "Kestro 服务启动成功")},
                           "first probe");
  EXPECT_EQ(events.size(), 6u);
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
    testing::World w;
    Service service = c.listening ? serving(w, {{"FAKE_ZODUZ_503_COUNT", std::to_string(c.failures)}}) : idle();
    auto events = wait_healthy(w, std::move(service), wait_settings(w.port()), c.start, c.end);
    auto progress = progress_only(events);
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
    for (const auto& e : events) warned = warned || (e.is_log() && e.level() == "WARN");
    EXPECT_EQ(warned, !c.listening) << c.name;
  }
}

TEST(HealthWait, RetriesPass95AndTheWarningIsTheOnlySignOfATimeOut) {
  testing::World w;
  auto events = wait_healthy(w, idle(), wait_settings(w.port()), 80, 100);
  auto progress = progress_only(events);
  ASSERT_EQ(progress.size(), 31u);
  EXPECT_LT(progress[21].progress(), 95) << "attempt 22";
  EXPECT_GT(progress[22].progress(), 95) << "attempt 23: retries are not capped";
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i].progress(), progress[i - 1].progress());
  std::size_t attempt_lines = 0;
  for (const auto& e : events) {
    if (e.is_log() && e.message().starts_with("执行健康检查 (")) ++attempt_lines;
  }
  EXPECT_EQ(attempt_lines, 30u);
  const auto& warning = events[events.size() - 3];
  EXPECT_TRUE(testing::matches(warning, L("WARN", "Kestro 服务健康检查超时，但将继续运行"))) << warning.describe();
}

TEST(HealthWait, FailedSendsNeverStopTheWait) {
  testing::World w;
  std::atomic<int> progress_calls{0};
  w.app().events().listen("zoduz-progress", shell::EventTarget::any(), [&](const std::string&) {
    ++progress_calls;
    throw std::runtime_error("no window");
  });
  w.app().events().listen("zoduz-log", shell::EventTarget::any(),
                          [](const std::string&) { throw std::runtime_error("no window"); });
  wait_healthy(w, idle(), wait_settings(w.port(), 3), 80, 100);
  EXPECT_EQ(progress_calls.load(), 4) << "two retries, the closing start and complete";
}

// A wait that ends as a failed start-up: the error line that the start view
// turns into its failed card, the failure in the report, and nothing that
// says the service started.
void expect_failed_startup(const std::vector<testing::Event>& events, const std::string& text,
                           const std::string& context) {
  EXPECT_EQ(startup_report().failure, text) << context;
  ASSERT_FALSE(events.empty()) << context;
  EXPECT_TRUE(testing::matches(events.back(), L("ERROR", "启动 zoduz 失败: " + text)))
      << context << ": " << events.back().describe();
  for (const auto& e : events) {
    EXPECT_FALSE(e.is_progress() && e.stage() == "complete") << context << ": " << e.describe();
    EXPECT_NE(e.message(), "Kestro 服务健康检查成功") << context;
    EXPECT_NE(e.message(), "Kestro 服务启动成功，即将跳转...") << context;
    EXPECT_NE(e.message(), "Kestro 服务健康检查超时，但将继续运行") << context;
  }
}

// Waits in the background, each pause long enough that a wait which only
// looked at the service now and then would still be pausing when the guard
// gives up.
std::future<void> wait_in_background(testing::World& w, platform::Child service) {
  auto settings = wait_settings(w.port());
  settings.health_pause = std::chrono::minutes(10);
  return asio::co_spawn(w.app().runtime().io(),
                        wait_zoduz_healthy(w.app(), settings, std::move(service), 80, 100), asio::use_future);
}

TEST(HealthWait, TheEndOfTheServiceFailsTheStartUpAtOnce) {
  // A program of our own account that answers counts as the service (the
  // launch ends such a one before it starts the service), so only another
  // account's program holds the port here.
  struct Case {
    const char* name;
    bool port_held;  // by another account's server, which answers
    std::vector<std::pair<std::string, std::string>> env;
    const char* text;
  } cases[] = {
      {"its port is held and answered by another account's program", true, {}, "Kestro 服务已退出 (退出码 1)"},
      {"it ends by itself before it listens", false,
       {{"FAKE_ZODUZ_APP_MODE", "exit"}, {"FAKE_ZODUZ_APP_EXIT", "3"}}, "Kestro 服务已退出 (退出码 3)"},
  };
  const auto missing = strangers[0].missing();
  for (const auto& c : cases) {
    if (c.port_held && missing) continue;
    testing::World w;
    std::unique_ptr<test::ForkedListener> stranger;
    if (c.port_held) {
      stranger = stranger_answering(strangers[0], w.port());
      ASSERT_TRUE(stranger->ok()) << c.name;
    }
    platform::SpawnOptions options;
    options.err = platform::Stdio::pipe;
    for (const auto& [name, value] : c.env) options.env.set(name, value);
    auto service = platform::Child::spawn(
        {testing::fake_service_exe.string(), "app", "--host", "127.0.0.1", "--port", std::to_string(w.port())},
        std::move(options));
    ASSERT_TRUE(service) << service.error();
    platform::LineReader err(*service->take_stderr());

    auto done = wait_in_background(w, std::move(*service));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.name;
    if (c.port_held) {
      auto line = err.next_line();
      ASSERT_TRUE(line && *line) << c.name;
      EXPECT_TRUE((*line)->starts_with("bind failed")) << c.name << ": " << **line;
    }
    const auto events = w.log().events();
    expect_failed_startup(events, c.text, c.name);
    // Which port another program holds, before the failure, whichever the
    // wait saw first: the other's answer or the service's end.
    const std::string notice = "端口 " + std::to_string(w.port()) + " 已被其他程序占用";
    const auto notices = startup_report().notices;
    EXPECT_EQ(std::count(notices.begin(), notices.end(), notice), c.port_held ? 1 : 0) << c.name;
    EXPECT_EQ(has_message(events, notice), c.port_held) << c.name;
  }
  if (missing) GTEST_SKIP() << "another account's program: " << *missing;
}

TEST(HealthWait, AServiceEndedByASignalDuringAPauseFailsTheStartUp) {
  testing::World w;
  Service service = idle();
  const pid_t pid = service.child.pid();
  auto done = wait_in_background(w, std::move(service.child));
  // The first probe is refused; the wait then pauses for ten minutes.
  ASSERT_TRUE(w.log().wait_for([](const std::vector<testing::Event>& events) {
    for (const auto& e : events)
      if (e.is_progress() && e.message() == "步骤 3/3: 正在检查服务状态... (1/30)") return true;
    return false;
  }));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  expect_failed_startup(w.log().events(), "Kestro 服务已退出 (信号 15)", "SIGTERM");
}

// Another account's program, or one in another network namespace, answers
// on the port: no answer of ours, whether the process the wait holds still
// runs or exited 0 (a launcher whose service never came). Each attempt asks,
// the notice goes out once, and the attempts running out fail the start-up.
TEST(HealthWait, AnAnswerFromAnotherProgramIsNoAnswer) {
  struct Shape {
    const char* name;
    bool exits_0;
    std::string failure;  // after the port's notice
  } shapes[] = {
      {"the service runs", false, "，Kestro 服务未能应答"},
      {"a launcher exited 0", true, ""},
  };
  std::string skipped;
  for (const auto& stranger : strangers) {
    if (auto missing = stranger.missing()) {
      skipped += std::string(skipped.empty() ? "" : "; ") + stranger.name + ": " + *missing;
      continue;
    }
    for (const auto& shape : shapes) {
      const std::string name = std::string(stranger.name) + ", " + shape.name;
      testing::World w;
      auto other = stranger_answering(stranger, w.port());
      ASSERT_TRUE(other->ok()) << name;
      Service service = idle();  // its input kept open: it runs until the test ends
      if (shape.exits_0) {
        auto exited = platform::Child::spawn({"true"}, {});
        ASSERT_TRUE(exited) << exited.error();
        ASSERT_TRUE(ended_unreaped(*exited)) << name;
        service.child = std::move(*exited);
      }
      testing::run(w.app(),
                   wait_zoduz_healthy(w.app(), wait_settings(w.port(), 3), std::move(service.child), 80, 100));
      const auto events = w.log().events();
      const std::string notice = "端口 " + std::to_string(w.port()) + " 已被其他程序占用";
      expect_failed_startup(events, shape.failure.empty() ? "Kestro 服务已退出 (退出码 0)" : notice + shape.failure,
                            name);
      EXPECT_EQ(attempts_in(events), 3u) << name << ": every attempt asked";
      EXPECT_EQ(progress_only(events).size(), 2u) << name << ": two retries and no closing events";
      std::size_t told = 0;
      for (const auto& e : events) told += e.is_log() && e.level() == "WARN" && e.message() == notice;
      EXPECT_EQ(told, 1u) << name << ": the notice is sent once";
      const auto notices = startup_report().notices;
      EXPECT_EQ(std::count(notices.begin(), notices.end(), notice), 1) << name << ": kept for a view that comes later";
      EXPECT_FALSE(has_message(events, "Kestro服务启动中")) << name << ": each attempt had an answer";
      EXPECT_TRUE(other->alive()) << name;
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A process that exited 0 may have been a launcher that handed the service
// on: the wait goes on probing and fails only when nothing of ours answered.
TEST(HealthWait, AnExitWithStatus0IsNoFailureUntilTheAttemptsRunOut) {
  testing::World w;
  platform::SpawnOptions options;
  options.env.set("FAKE_ZODUZ_APP_MODE", "exit").set("FAKE_ZODUZ_APP_EXIT", "0");
  auto launcher = platform::Child::spawn(
      {testing::fake_service_exe.string(), "app", "--host", "127.0.0.1", "--port", std::to_string(w.port())},
      std::move(options));
  ASSERT_TRUE(launcher) << launcher.error();
  ASSERT_TRUE(ended_unreaped(*launcher));
  testing::run(w.app(), wait_zoduz_healthy(w.app(), wait_settings(w.port(), 3), std::move(*launcher), 80, 100));
  const auto events = w.log().events();
  expect_failed_startup(events, "Kestro 服务已退出 (退出码 0)", "nothing listens");
  EXPECT_EQ(attempts_in(events), 3u);
  EXPECT_EQ(progress_only(events).size(), 2u) << "two retries";
}

// Services are often started through a launcher. The service's answer is
// ours (our account, our network namespace) although it descends from
// nothing the wait holds.
TEST(HealthWait, TheServiceThatALauncherStartedIsOurs) {
  struct Case {
    const char* name;
    const char* launcher;
    bool launcher_exits;
  } cases[] = {
      {"a launcher that exits 0 once the service listens", "exit", true},
      {"a launcher that stays while the service it started double-forks", "stay", false},
  };
  for (const auto& c : cases) {
    testing::World w;
    Service service = serving(w, {{"FAKE_ZODUZ_APP_LAUNCHER", c.launcher}});
    // The wait's first look already finds the launcher gone.
    if (c.launcher_exits) {
      ASSERT_TRUE(ended_unreaped(service.child)) << c.name;
    }
    auto events = wait_healthy(w, std::move(service), wait_settings(w.port()), 80, 100);
    testing::expect_sequence(events,
                             {L("INFO", "执行健康检查 (1/30)"), L("INFO", "Kestro服务启动中..."),
                              L("INFO", "Kestro 服务启动成功，即将跳转..."), L("INFO", "Kestro 服务健康检查成功"),
                              P("start", 95, "Kestro 服务启动成功，正在完成初始化..."),
                              P("complete", 100, "Kestro 服务启动成功")},
                             c.name);
    EXPECT_EQ(events.size(), 6u) << c.name;
    const std::string notice = "端口 " + std::to_string(w.port()) + " 已被其他程序占用";
    const auto notices = startup_report().notices;
    EXPECT_EQ(std::count(notices.begin(), notices.end(), notice), 0) << c.name;
  }
}

}  // namespace
}  // namespace kestro::zoduz
