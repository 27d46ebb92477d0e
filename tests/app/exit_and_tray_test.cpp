/*
 * Checks how the application closes, exits, shows its main window and builds its tray, using a
 * headless shell. ExitFixture registers the state, the tool runner and the event handlers before
 * the start, and tests then act through pages, windows or tray callbacks. RecordingTools answers
 * the system tools from scripted data and keeps their command lines, which show whether an exit
 * freed the ports and in what order. core::app_exiting is shared by the whole process, so the
 * fixture clears it before and after each use.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "app/dispatcher.hpp"
#include "app/exit_handling.hpp"
#include "app/tray.hpp"
#include "app/windows.hpp"
#include "core/app_state.hpp"
#include "core/store_access.hpp"
#include "platform/accounts.hpp"
#include "platform/windows_tools.hpp"
#include "support/headless_app.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_tasklist.hpp"
#include "short_timings.hpp"

using namespace kestro;
using util::Json;

namespace {

// Records every tool call; netstat answers what the test put in `listening`,
// tasklist from the table in `tasklist`.
class RecordingTools : public platform::ToolRunner {
 public:
  // Arguments are joined with spaces, so a call compares as one string such as "taskkill /F /PID
  // 4242", and the boundaries between arguments are lost.
  std::expected<platform::ToolOutput, std::string> run(std::string_view program,
                                                       const std::vector<std::string>& args) override {
    std::lock_guard lk(mutex);
    std::string line(program);
    for (const auto& a : args) line += " " + a;
    calls.push_back(line);
    if (program == "netstat") return platform::ToolOutput{0, listening, ""};
    if (program == "tasklist") return tasklist.answer(args);
    // A taskkill succeeds here without changing `listening`, so a second cleanup finds the same
    // owners again.
    return platform::ToolOutput{0, "SUCCESS", ""};
  }
  // Copies under the lock, because a test may poll while the application is still calling tools on
  // another thread.
  std::vector<std::string> snapshot() {
    std::lock_guard lk(mutex);
    return calls;
  }
  std::mutex mutex;
  std::vector<std::string> calls;
  // Left empty, it means that no port has an owner. Tests fill it before the action that makes the
  // application read it.
  std::string listening;
  kestro::testing::ScriptedTasklist tasklist;
};

// The query filters by PID and by the current account together, so a process of another user
// yields no match and is not killed.
std::string owner_call(const std::string& pid) {
  return "tasklist /FI PID eq " + pid + " /FI USERNAME eq " + platform::own_account() + " /FO CSV /NH";
}

// One pixel takes four bytes. The explicit length is needed because the literal contains zero
// bytes, and a plain C string would end at the first one.
shell::Icon one_pixel_icon() { return {std::string("\xff\x00\x00\xff", 4), 1, 1}; }

struct ExitFixture : ::testing::Test {
  // Gives the pure virtual a body so that CloseRequests can create the fixture directly, once per
  // table row. TEST_F classes override it.
  void TestBody() override {}
  // Declared before the application, so the short timings are in force when it is constructed and
  // until it is destroyed.
  kestro::testing::ShortTimings timings{{std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::milliseconds(1)}};
  kestro::testing::HeadlessApp h;
  std::shared_ptr<RecordingTools> tools = std::make_shared<RecordingTools>();
  void SetUp() override {
    core::app_exiting = false;
    h.app().manage(std::make_shared<core::SharedAppState>());
    // Registered under the base type, so code that asks for a platform::ToolRunner gets the
    // recorder. The fixture keeps its own pointer for reading the calls.
    h.app().manage<platform::ToolRunner>(tools);
    h.app().set_command_handler([this](shell::InvokeCall& call) { return app::dispatch_command(h.app(), call); });
    h.app().on_window_close(app::handle_window_event);
    h.app().on_run_event(app::handle_run_event);
    h.app().set_default_icon(one_pixel_icon());
    h.start();
  }
  void TearDown() override {
    // Stopping comes before the flag is cleared, so that the exit work does not see it change
    // midway. Tests that have already stopped the application stop it a second time here.
    h.stop();
    core::app_exiting = false;
  }
  std::shared_ptr<shell::Window> make(const char* label) {
    std::shared_ptr<shell::Window> w;
    // run_on_main returns after the task has run, so `w` is filled and the captured references
    // stay valid.
    h.app().run_on_main([&] { w = h.app().create_window({.label = label}); });
    return w;
  }
  // Asks `label` to close; answers whether the window is still there.
  bool close_survives(const char* label) {
    bool alive = false;
    h.app().run_on_main([&] {
      // The window must exist. It is looked up again within the same main loop task, so the answer
      // reflects the close itself and not later work.
      h.app().get_window(label)->close();
      alive = h.app().get_window(label) != nullptr;
    });
    return alive;
  }
};

}  // namespace

TEST(CloseRequests, ByLabelExitingAndIsActiveClose) {
  // For the login window, an absent key or false means exit. The boolean true means close without
  // exiting, and is then reset to false. Other types, such as "true" or 1, also close without
  // exiting but stay as they were. The exiting flag lets the windows that normally hide close for
  // real.
  struct Case {
    const char* name;
    const char* label;
    std::optional<Json> is_active_close;  // nullopt: key absent
    bool exiting;
    bool survives;
    bool exits;
    std::optional<Json> after;  // isActiveClose afterwards
  } cases[] = {
      {"main hides", "main", std::nullopt, false, true, false, std::nullopt},
      {"home hides", "home_panel", std::nullopt, false, true, false, std::nullopt},
      {"other label closes", "update_window", std::nullopt, false, false, false, std::nullopt},
      {"login, fresh store, exits", "login_panel", std::nullopt, false, false, true, std::nullopt},
      {"login, false, exits", "login_panel", Json(false), false, false, true, Json(false)},
      {"login, true, closes and resets", "login_panel", Json(true), false, false, false, Json(false)},
      {"login, text true, closes and keeps", "login_panel", Json("true"), false, false, false, Json("true")},
      {"login, number, closes and keeps", "login_panel", Json(1), false, false, false, Json(1)},
      {"exiting: main closes", "main", std::nullopt, true, false, false, std::nullopt},
      {"exiting: home closes", "home_panel", std::nullopt, true, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each row needs a new application because a row may exit it. The framework does not manage
    // this object, so SetUp and TearDown are called by hand.
    ExitFixture f;
    f.SetUp();
    // Set after SetUp, which clears the flag.
    core::app_exiting = c.exiting;
    auto store = *f.h.app().stores().open("store.json");
    if (c.is_active_close) store->set("isActiveClose", *c.is_active_close);
    auto w = f.make(c.label);
    bool alive = f.close_survives(c.label);
    EXPECT_EQ(alive, c.survives) << c.name;
    if (alive) {
      EXPECT_FALSE(w->is_visible()) << c.name;
    }
    // An exit frees the ports first. Where one is due, wait for it (however
    // busy the machine); where none is, give a wrongly posted one a moment.
    f.h.app().post_main([] {});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool exited = false;
    // Any recorded tool call counts as an exit. The body runs at least once: a row without an exit
    // gets a single 20 ms look, while a row with one is polled until the deadline.
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      exited = !f.tools->snapshot().empty();
    } while (c.exits && !exited && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(exited, c.exits) << c.name;
    // An empty optional stands for an absent key, so this also checks that closing does not create
    // the key.
    EXPECT_EQ(store->get("isActiveClose"), c.after) << c.name;
    f.TearDown();
  }
}

// Another account's program on the agent service's port (a machine two
// people use) is left running, and that port is not called cleaned.
TEST_F(ExitFixture, ExitRequestThenExitFreeBothPortsTwice) {
  // Port 18925 has two owners, 4242 and 26099, and port 30789 has one, 4343. Only 26099 is given
  // another user below. The other two count as the current user's, which is why they are expected
  // to be killed.
  tools->listening =
      "  TCP    127.0.0.1:18925        0.0.0.0:0              LISTENING       4242\r\n"
      "  TCP    0.0.0.0:18925          0.0.0.0:0              LISTENING       26099\r\n"
      "  TCP    127.0.0.1:30789        0.0.0.0:0              LISTENING       4343\r\n";
  tools->tasklist.processes = {{26099, {"kestro.exe", "ann"}}};
  kestro::testing::LogCapture log;
  ASSERT_TRUE(h.page("main").invoke("exit_app").ok);
  EXPECT_EQ(h.stop(), 0);
  EXPECT_TRUE(core::app_exiting.load());
  std::vector<std::string> expected;
  // The exit request and the exit itself each run the full cleanup. Each port is listed afresh,
  // and each owner is checked before it is killed, so 26099 has an owner query but no taskkill.
  for (int twice = 0; twice < 2; ++twice)
    expected.insert(expected.end(), {"netstat -ano -p TCP", owner_call("4242"), "taskkill /F /PID 4242", owner_call("26099"),
                                     "netstat -ano -p TCP", owner_call("4343"), "taskkill /F /PID 4343"});
  EXPECT_EQ(tools->snapshot(), expected);
  // One remaining owner is enough for this warning, even though 4242 on the same port was killed.
  const std::string left = " 端口 18925 未清理: 占用它的程序不属于本用户，保留运行 (PID 26099)";
  std::vector<std::string> lines;
  // Lines are gathered tag by tag, so the order is checked within a tag but not between the two.
  for (const char* tag : {"[退出请求]", "[退出清理]"})
    for (const auto& line : log.lines(tag))
      if (line.find("端口") != std::string::npos) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"W [退出请求]" + left, "I [退出请求] 已清理端口 30789 进程",
                                             "W [退出清理]" + left, "I [退出清理] 已清理端口 30789 进程"}));
}

TEST_F(ExitFixture, ShowMainWindowDecisionTable) {
  // Existing windows are considered before the store: a home window is shown even with no status
  // or user set. With neither window, home needs the integer 4 and a non-empty user. 4.0 and "4"
  // both lead to login.
  struct Case {
    const char* name;
    bool home, login;
    std::optional<Json> status;
    std::optional<Json> user;
    const char* shown;  // the window that ends up visible
    bool login_left;    // a login window still exists
  } cases[] = {
      {"both exist: home wins, login goes", true, true, std::nullopt, std::nullopt, "home_panel", false},
      {"home only", true, false, std::nullopt, std::nullopt, "home_panel", false},
      {"login only", false, true, std::nullopt, std::nullopt, "login_panel", true},
      {"none, ready and signed in", false, false, Json(4), Json("u1"), "home_panel", false},
      {"none, status 4.0", false, false, Json(4.0), Json("u1"), "login_panel", true},
      {"none, status \"4\"", false, false, Json("4"), Json("u1"), "login_panel", true},
      {"none, status 3", false, false, Json(3), Json("u1"), "login_panel", true},
      {"none, status absent", false, false, std::nullopt, Json("u1"), "login_panel", true},
      {"none, empty user", false, false, Json(4), Json(""), "login_panel", true},
      {"none, user absent", false, false, Json(4), std::nullopt, "login_panel", true},
  };
  for (const auto& c : cases) {
    // The rows share one application, so windows left by the previous row must go first.
    h.app().run_on_main([&] {
      for (auto l : {"home_panel", "login_panel"})
        if (auto w = h.app().get_window(l)) w->destroy();
    });
    auto store = *h.app().stores().open("store.json");
    // The store is shared as well. Without erasing, a row with an absent value would inherit the
    // one set before it.
    store->erase("service_status");
    store->erase("userId");
    if (c.status) store->set("service_status", *c.status);
    if (c.user) store->set("userId", *c.user);
    // Hidden at first, so that being visible later can only come from show_main_window.
    if (c.home) make("home_panel")->hide();
    if (c.login) make("login_panel")->hide();

    h.app().run_on_main([&] { app::show_main_window(h.app()); });
    // New windows show after their short reveal delay.
    bool visible = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!visible && std::chrono::steady_clock::now() < deadline) {
      // The window may not exist yet, hence the null check. Sleeping happens on the test thread,
      // which leaves the main loop free to run the reveal.
      h.app().run_on_main([&] {
        auto w = h.app().get_window(c.shown);
        visible = w && w->is_visible();
      });
      if (!visible) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(visible) << c.name;
    bool login_left = false;
    h.app().run_on_main([&] { login_left = h.app().get_window("login_panel") != nullptr; });
    EXPECT_EQ(login_left, c.login_left) << c.name;
  }
}

TEST_F(ExitFixture, AMinimisedHomeWindowComesBackFocusedWithTheStartsToken) {
  auto home = make("home_panel");
  h.app().run_on_main([&] { home->minimize(); });
  h.app().run_on_main([&] { app::show_main_window(h.app(), "launcher-token-1"); });
  bool minimized = true, focused = false;
  std::string token;
  h.app().run_on_main([&] {
    minimized = home->is_minimized();
    focused = home->is_focused();
    // presented_token belongs to the headless window class, not to the general one, so the pointer
    // has to be cast down.
    token = std::dynamic_pointer_cast<shell::headless::HeadlessWindow>(home)->presented_token();
  });
  EXPECT_FALSE(minimized);
  EXPECT_TRUE(focused);
  EXPECT_EQ(token, "launcher-token-1");
}

TEST_F(ExitFixture, TrayIsBuiltOnceAndItsItemsWork) {
  // Must come before the build, which fails with an error when the shell has no tray host.
  h.backend().set_tray_available(true);
  auto first = h.page("main").invoke("build_tray_icon");
  ASSERT_TRUE(first.ok) << first.json;
  ASSERT_TRUE(h.backend().tray().has_value());
  const auto& tray = *h.backend().tray();
  EXPECT_EQ(tray.tooltip, "Kestro");
  ASSERT_EQ(tray.items.size(), 2u);
  EXPECT_EQ(tray.items[0].id, "show");
  EXPECT_EQ(tray.items[0].text, "打开主窗口");
  EXPECT_EQ(tray.items[1].id, "quit");
  EXPECT_EQ(tray.items[1].text, "退出");
  EXPECT_TRUE(h.page("main").invoke("build_tray_icon").ok);  // no second icon, no error

  // A click brings up the login window on a fresh store.
  h.app().run_on_main([&] { tray.on_activate(); });
  // An empty task lets work that the click queued on the main loop run before the window is looked
  // up.
  h.app().run_on_main([] {});
  EXPECT_NE(h.app().get_window("login_panel"), nullptr);

  // "退出" frees both ports and exits with 0; another account's program on
  // one of them is left and said to be.
  tools->listening = "  TCP    0.0.0.0:18925          0.0.0.0:0              LISTENING       26099\r\n";
  tools->tasklist.processes = {{26099, {"kestro.exe", "ann"}}};
  kestro::testing::LogCapture log;
  h.app().run_on_main([&] { tray.on_menu("quit"); });
  EXPECT_EQ(h.stop(), 0);
  auto calls = tools->snapshot();
  // Stops the test here if too little was recorded, so that calls[0] below is not read from an
  // empty list.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "netstat -ano -p TCP");
  EXPECT_EQ(log.lines("[端口检查] 端口 18925 未清理"),
            std::vector<std::string>{"W [端口检查] 端口 18925 未清理: 占用它的程序不属于本用户，保留运行 (PID 26099)"});
  // Nothing listens on 30789 in this scenario, so that port gets the plain "checked" line and no
  // warning.
  EXPECT_EQ(log.lines("[端口检查] 已检查端口"),
            std::vector<std::string>{"I [端口检查] 已检查端口 30789，如有占用进程已退出"});
}

TEST(TrayThatCannotBeBuilt, AnswersTheErrorText) {
  // Each row lacks one thing. The first has an icon but no tray host, and the others have a host
  // but no usable icon. An icon of 16 by 16 with no pixel data gives the same error as having
  // none.
  struct Case {
    const char* name;
    bool tray_host;
    std::optional<shell::Icon> icon;
    const char* error;
  } cases[] = {
      {"the shell cannot build a tray", false, one_pixel_icon(), "no tray host"},
      {"no default window icon", true, std::nullopt, "the application has no default window icon for the tray"},
      {"an icon without pixels", true, shell::Icon{"", 16, 16}, "the application has no default window icon for the tray"},
  };
  for (const auto& c : cases) {
    kestro::testing::HeadlessApp h;
    h.app().manage(std::make_shared<core::SharedAppState>());
    h.app().set_command_handler([&](shell::InvokeCall& call) { return app::dispatch_command(h.app(), call); });
    h.backend().set_tray_available(c.tray_host);
    if (c.icon) h.app().set_default_icon(*c.icon);
    h.start();
    auto a = h.page("main").invoke("build_tray_icon");
    ASSERT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.error(), c.error) << c.name;
    EXPECT_FALSE(h.backend().tray().has_value()) << c.name;
    // A later call, once the tray can be built, still builds it.
    h.app().run_on_main([&] {
      // Both requirements are supplied whichever one the row lacked, so the retry is the same for
      // each row.
      h.backend().set_tray_available(true);
      h.app().set_default_icon(one_pixel_icon());
    });
    EXPECT_TRUE(h.page("main").invoke("build_tray_icon").ok) << c.name;
    // The ok answer alone would not prove a build, because a repeated call also answers ok when a
    // tray already exists.
    EXPECT_TRUE(h.backend().tray().has_value()) << c.name;
  }
}
