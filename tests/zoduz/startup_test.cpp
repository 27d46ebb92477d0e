/*
 * Runs start_zoduz against a fake download server and a fake service, and compares the log with
 * the events a given machine state should produce. The expected events are kept as blocks, which
 * concat joins in the order of the start-up: opening, version lookup, files, initialisation,
 * launch. The health wait has no fixed length, so expect_health_wait takes over at the index where
 * the fixed part ends. The remaining tests cover a failing step, a progress event that cannot be
 * delivered, and the marker that decides whether init runs.
 */
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fakes/fake_download_server.hpp"
#include "zoduz/startup.hpp"
#include "zoduz_test_support.hpp"

namespace kestro::zoduz {
namespace {

using fakes::FakeDownloadServer;
using fakes::FakeFile;
using testing::Expected;
using testing::L;
using testing::P;
using testing::ScopedEnv;
using testing::World;
namespace fs = std::filesystem;

const std::string archive_route = fakes::service_archive_route("1.0.6");

std::vector<Expected> concat(std::initializer_list<std::vector<Expected>> parts) {
  std::vector<Expected> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Both events come before the files are looked at, so they appear even when nothing has to be
// downloaded.
const std::vector<Expected> opening{P("check", 0, "检查 Kestro 初始化状态..."),
                                    P("download", 10, "开始下载 kestro 可执行文件...")};

const std::vector<Expected> lookup{
    L("DEBUG", "成功获取版本映射配置"),
    L("DEBUG", "开始查找 Zoduz 可执行文件版本映射 - 应用版本: 1.1.2, 操作系统/架构: windows"),
    L("INFO", "找到匹配的版本映射 - 键: kestro-windows-1.0.6, 可执行文件版本: 1.0.6, 支持的应用版本: [\"1.1.2\"]"),
    L("INFO", "找到版本映射: 应用版本 1.1.2 (OS/Arch: windows) -> Zoduz 可执行文件版本 1.0.6 (从 1 个匹配的版本中选择最新)"),
    L("DEBUG", "获取Zoduz可执行文件版本: 1.0.6, 压缩包: kestro-windows-1.0.6.zip")};

// Goes straight from 10 to 40, the value the download road also ends on, so the later stages start
// from the same point either way.
std::vector<Expected> already_there(const fs::path& exe) {
  return {L("INFO", "可执行文件已存在: " + exe.string()), P("download", 40, "文件已存在，跳过下载")};
}

// The transfer takes the share from 10 to 34 and unpacking the rest up to 40. The test archive is
// so small that its size rounds to 0.00 MB.
const std::vector<Expected> downloaded{
    L("INFO", "开始下载压缩包: kestro-windows-1.0.6.zip"),
    P("download", 10, "正在下载 Kestro 组件..."),
    P("download", 10, "开始下载... (总大小: 0.00 MB)"),
    P("download", 34, "正在下载... 100.0% (0.00 MB / 0.00 MB)"),
    P("download", 34, "下载完成"),
    L("INFO", "下载完成，开始解压..."),
    P("download", 34, "正在解压..."),
    L("INFO", "解压完成"),
    P("download", 40, "下载并解压完成")};

const std::vector<Expected> initialised{L("INFO", "Kestro 已初始化，直接启动 app"),
                                        P("start", 40, "准备启动 Kestro 服务...")};

// The init run takes 40 to 60 and leaves the launch 60 to 100. The line saying that Kestro is not
// initialised is expected twice, before and after the first step is announced.
const std::vector<Expected> initialising{
    L("INFO", "Kestro 未初始化，开始执行初始化"),
    P("init", 42, "步骤 1/2: 准备执行 init 命令..."),
    L("INFO", "Kestro 未初始化，开始执行初始化"),
    P("init", 44, "步骤 2/2: 执行 init 命令..."),
    P("init", 60, "init 命令执行成功"),
    L("INFO", "kestro init 命令执行成功"),
    L("DEBUG", "设置 ZoDuz 代理环境变量，禁用系统代理"),
    L("INFO", "Kestro init 完成，开始启动"),
    P("start", 60, "准备启动 Kestro 服务...")};

std::vector<Expected> launch(double p1, double p2, double p3, const fs::path& exe,
                             std::vector<Expected> replacement = {}) {
  std::vector<Expected> out{P("start", p1, "步骤 1/3: 检查并终止已运行的进程..."),
                            P("start", p2, "步骤 2/3: 启动 kestro app 服务..."), L("INFO", "Kestro服务启动中...")};
  // The events show what the probe before the launch found. Without an old instance one line is
  // logged; with one, the probe succeeds, the replacement is announced, and the lines about the
  // ended process follow.
  if (replacement.empty()) {
    out.push_back(L("INFO", "Kestro服务启动中"));
  } else {
    out.push_back(L("INFO", "Kestro 服务启动成功，即将跳转..."));
    out.push_back(L("INFO", "检测到 Kestro 服务正在运行，正在终止旧进程..."));
    out.insert(out.end(), replacement.begin(), replacement.end());
  }
  out.push_back(L("INFO", "开始启动 kestro app: " + exe.string()));
  out.push_back(P("start", p3, "步骤 3/3: 检查服务健康状态..."));
  out.push_back(L("INFO", "Kestro 服务初始化成功,开始连接..."));
  return out;
}

// What may follow the launch: only the health wait's own events, ending as given.
void expect_health_wait(const std::vector<testing::Event>& events, std::size_t from, bool answered,
                        const std::string& context) {
  // At least three events must be left, because the end is checked by position and n - 3 would
  // wrap below zero on a shorter list. A failed assertion leaves just this helper; the calling
  // test goes on.
  ASSERT_LT(from + 2, events.size()) << context;
  // Stops before the last three events, which are checked below. With from at 20 and 25 events,
  // the loop covers 20 and 21 and leaves 22 to 24.
  for (std::size_t i = from; i + 3 < events.size(); ++i) {
    const auto& e = events[i];
    const bool health = e.message().starts_with("执行健康检查 (") || e.message() == "Kestro服务启动中..." ||
                        e.message() == "Kestro服务启动中" || e.message() == "Kestro 服务启动成功，即将跳转..." ||
                        e.message().starts_with("步骤 3/3: 正在检查服务状态... (");
    EXPECT_TRUE(health) << context << ": unexpected " << e.describe();
  }
  const std::size_t n = events.size();
  // A health wait that runs out is no failure: both roads end with complete at 100, and the texts
  // tell them apart.
  if (answered) {
    EXPECT_TRUE(testing::matches(events[n - 3], L("INFO", "Kestro 服务健康检查成功"))) << context << ": " << events[n - 3].describe();
    EXPECT_EQ(events[n - 2].message(), "Kestro 服务启动成功，正在完成初始化...") << context;
    EXPECT_TRUE(testing::matches(events[n - 1], P("complete", 100, "Kestro 服务启动成功"))) << context;
  } else {
    EXPECT_TRUE(testing::matches(events[n - 3], L("WARN", "Kestro 服务健康检查超时，但将继续运行"))) << context;
    EXPECT_EQ(events[n - 2].message(), "Kestro 服务启动完成，正在完成初始化...") << context;
    EXPECT_TRUE(testing::matches(events[n - 1], P("complete", 100, "Kestro 服务启动完成"))) << context;
  }
}

void expect_rising_progress(const std::vector<testing::Event>& events, const std::string& context) {
  double last = 0;
  for (const auto& e : events) {
    if (!e.is_progress()) continue;
    // Equal values are allowed, since several events share 10, 34 or 40.
    EXPECT_GE(e.progress(), last) << context << ": " << e.describe();
    if (e.stage() != "complete") {
      EXPECT_LT(e.progress(), 100) << context << ": only the end carries 100";
    }
    last = e.progress();
  }
}

// Starts a service on the world's port the way an earlier run of the
// application left one behind.
std::optional<platform::Child> start_old_instance(World& w, std::optional<platform::LineReader>& ready) {
  platform::SpawnOptions options;
  options.out = platform::Stdio::pipe;
  auto old = platform::Child::spawn(
      {testing::fake_service_exe.string(), "app", "--host", "127.0.0.1", "--port", std::to_string(w.port())},
      std::move(options));
  // The function returns a value, so the fatal ASSERT macros cannot be used here; the failure is
  // recorded and the empty result lets the caller stop.
  EXPECT_TRUE(old) << old.error();
  if (!old) return std::nullopt;
  // The reader goes to the caller so that it outlives this function, and the pipe keeps a reader
  // while the old instance runs.
  ready.emplace(*old->take_stdout());
  EXPECT_TRUE(ready->next_line());
  return std::move(*old);
}

TEST(StartZoduz, TheMainRoads) {
  struct Case {
    const char* name;
    bool provisioned;
    bool marker;
    bool old_instance;
    const char* app_mode;
    bool answered;
    const char* launcher = "";  // the executable starts the service through a launcher
  } cases[] = {
      {"fresh machine", false, false, false, "serve", true},
      {"already provisioned", true, false, false, "serve", true},
      {"already initialised", true, true, false, "serve", true},
      {"old instance running", true, true, true, "serve", true},
      {"health time-out", true, true, false, "silent", false},
      {"a launcher that exits 0 once the service listens", true, true, false, "serve", true, "exit"},
      {"a launcher that stays while the service double-forks", true, true, false, "serve", true, "stay"},
  };
  for (const auto& c : cases) {
    World w;
    FakeDownloadServer server({{archive_route, FakeFile{200, testing::service_archive()}}});
    ScopedEnv mode("FAKE_ZODUZ_APP_MODE", c.app_mode);
    // An empty launcher leaves the variable unset, not set to an empty string.
    ScopedEnv launcher("FAKE_ZODUZ_APP_LAUNCHER", *c.launcher ? std::optional<std::string>(c.launcher) : std::nullopt);
    const fs::path exe = w.local_data() / "kestro-1.0.6" / "kestro.exe";
    if (c.provisioned) testing::provision_service(w.local_data());
    if (c.marker) testing::write_marker(w.profile());
    std::optional<platform::LineReader> ready;
    std::optional<platform::Child> old;
    if (c.old_instance) {
      old = start_old_instance(w, ready);
      ASSERT_TRUE(old) << c.name;
    }

    auto settings = testing::fast_settings(w.port(), server.base_url());
    // Without an answer the wait uses up its attempts, so few attempts and a short limit keep the
    // case brief.
    if (!c.answered) {
      settings.health_attempts = 3;
      settings.probe_timeout = std::chrono::milliseconds(200);
    }
    auto result = testing::run(w.app(), start_zoduz(w.app(), settings));
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    ASSERT_TRUE(w.log().wait_for_complete()) << c.name;

    std::vector<Expected> replacement;
    if (old) {
      const std::string pid = std::to_string(old->pid());
      replacement = {L("INFO", "正在终止进程 PID: " + pid), L("INFO", "成功终止进程 PID: " + pid)};
    }
    // Without the marker, init has used the progress up to 60, so the launch points are shares of
    // 60 to 100: 5 percent of 40 gives 62. With it they are shares of 40 to 100, where 5 percent
    // of 60 gives 43.
    auto points = c.marker ? std::array<double, 3>{43, 49, 58} : std::array<double, 3>{62, 66, 72};
    auto expected = concat({opening, lookup, c.provisioned ? already_there(exe) : downloaded,
                            c.marker ? initialised : initialising, launch(points[0], points[1], points[2], exe, replacement)});

    auto events = testing::without_output_and_ticks(w.log().events());
    std::size_t at = testing::expect_sequence(events, expected, c.name);
    expect_health_wait(events, at, c.answered, c.name);
    // Uses the unfiltered log, so the ticks must keep the order as well.
    expect_rising_progress(w.log().events(), c.name);
    EXPECT_EQ(server.total_hits(), c.provisioned ? 0u : 2u) << c.name << ": HEAD and GET only for a fresh machine";
    if (old) {
      // The old instance is a child of this test, so its end is confirmed here through its exit,
      // not just by the logged lines.
      auto gone = old->wait_for(std::chrono::seconds(20));
      EXPECT_TRUE(gone && *gone) << c.name << ": the old instance was ended";
    }
  }
}

TEST(StartZoduz, AFailedStepEndsTheStartUpWithOneErrorLine) {
  struct Case {
    const char* name;
    std::function<void(World&, ZoduzSettings&)> prepare;
    std::vector<std::pair<const char*, const char*>> env;
    std::string error;
    std::vector<const char*> never;  // messages that must not appear
  } cases[] = {
      {"provisioning fails", [](World&, ZoduzSettings& s) { s.app_version = "9.9.9"; }, {},
       "无法获取 Zoduz 可执行文件版本映射: 未找到应用版本 9.9.9 (操作系统/架构: windows) 对应的 Zoduz 可执行文件版本映射",
       {"Kestro 未初始化，开始执行初始化", "准备启动 Kestro 服务..."}},
      {"the initialisation fails", [](World& w, ZoduzSettings&) { testing::provision_service(w.local_data()); },
       {{"FAKE_ZODUZ_INIT_EXIT", "1"}}, "init 命令执行失败，退出码: Some(1)",
       {"Kestro init 完成，开始启动", "准备启动 Kestro 服务..."}},
  };
  for (const auto& c : cases) {
    World w;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    // No download server is given: the first case fails at the version lookup and the second finds
    // its files in place.
    auto settings = testing::fast_settings(w.port());
    c.prepare(w, settings);
    auto result = testing::run(w.app(), start_zoduz(w.app(), settings));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    auto events = testing::without_output_and_ticks(w.log().events());
    ASSERT_FALSE(events.empty()) << c.name;
    // The logged text is the returned error behind a fixed prefix, and as the last event it shows
    // that no later step reported anything.
    EXPECT_TRUE(testing::matches(events.back(), L("ERROR", "启动 zoduz 失败: " + c.error)))
        << c.name << ": " << events.back().describe();
    for (const auto& e : events)
      for (const char* m : c.never) EXPECT_NE(e.message(), m) << c.name;
    for (const auto& r : testing::recorded_runs(w.record())) EXPECT_NE(r["argv"][1], "app") << c.name << ": no launch";
  }
}

TEST(StartZoduz, AnUndeliverableFirstEventEndsEverythingAtOnce) {
  World w;
  FakeDownloadServer server({{archive_route, FakeFile{200, testing::service_archive()}}});
  kestro::testing::HeadlessApp h;
  h.start();
  // Fails the progress events but not the log events, so the ERROR line can still be delivered.
  h.app().events().listen("zoduz-progress", shell::EventTarget::any(),
                          [](const std::string&) { throw std::runtime_error("no window"); });
  testing::EventLog log(h.app());
  auto result = testing::run(h.app(), start_zoduz(h.app(), testing::fast_settings(w.port(), server.base_url())));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "无法发送进度事件: no window");
  auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(testing::matches(events[0], L("ERROR", "启动 zoduz 失败: 无法发送进度事件: no window")));
  EXPECT_EQ(server.total_hits(), 0u);
}

TEST(StartZoduz, TheMarkerCountsOnlyAsAFileInTheProfileFolder) {
  struct Case {
    const char* name;
    std::function<void(World&)> prepare;
    bool initialised;
  } cases[] = {
      {"a file", [](World& w) { testing::write_marker(w.profile()); }, true},
      {"a folder named config.json", [](World& w) { fs::create_directories(w.profile() / ".kestro" / "config.json"); },
       false},
      {"no marker", [](World&) {}, false},
      {"a link to a file counts", [](World& w) {
         testing::write_bytes(w.root() / "elsewhere.json", "{}");
         fs::create_directories(w.profile() / ".kestro");
         fs::create_symlink(w.root() / "elsewhere.json", w.profile() / ".kestro" / "config.json");
       }, true},
  };
  for (const auto& c : cases) {
    // The check takes no argument and finds the profile folder through the environment, which the
    // World points at its own folder.
    World w;
    c.prepare(w);
    EXPECT_EQ(check_zoduz_initialized(), c.initialised) << c.name;
  }
  // Without USERPROFILE and HOME the marker is looked for in the account's
  // home folder, as the gateway's folder is; the World's marker is not there.
  World w;
  testing::write_marker(w.profile());
  // Declared after the World, whose profile would otherwise still be found.
  ScopedEnv no_profile("USERPROFILE", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_TRUE(pw && pw->pw_dir);
  // The account running the tests may have a marker of its own, so the expected value is worked
  // out and not fixed.
  const bool account_marker = fs::is_regular_file(fs::path(pw->pw_dir) / ".kestro" / "config.json");
  EXPECT_EQ(check_zoduz_initialized(), account_marker) << "the account's home folder decides";
}

}  // namespace
}  // namespace kestro::zoduz
