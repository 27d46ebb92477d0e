/*
 * Checks how large the application's windows come out on different monitors, where they are
 * placed, and how the login and home windows take over from each other. The first three tests call
 * the placement functions directly with tables of monitors, so each step (size, centre, clamp) is
 * pinned down alone. The later ones drive a headless application through a fixture: a window is
 * opened on the main loop or by a page's command, and because it is revealed or destroyed after a
 * pause, the tests poll for the outcome. The last test runs the three steps together for both
 * windows on a table of screens.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "app/dispatcher.hpp"
#include "app/windows.hpp"
#include "core/app_state.hpp"
#include "support/headless_app.hpp"
#include "short_timings.hpp"

using namespace kestro;
using shell::LogicalSize;
using shell::Monitor;
using shell::PhysicalPosition;

namespace {

// A monitor whose window system tells its work area: here all of it.
Monitor monitor(std::uint32_t w, std::uint32_t h, double scale, std::int32_t x = 0, std::int32_t y = 0) {
  return Monitor{"m", {x, y}, {w, h}, scale, shell::PhysicalRect{{x, y}, {w, h}}};
}

// One whose window system tells none (Wayland).
Monitor untold(Monitor m) {
  // With no work area the size code has to hold back room by itself: 1366x768 then gives a login
  // window of 810x648 instead of 910x728.
  m.work_area.reset();
  return m;
}

// A monitor with a panel of `panel` physical pixels along its top.
Monitor with_top_panel(Monitor m, std::uint32_t panel) {
  // The top edge moves down and the height shrinks by the same amount, so the bottom edge stays
  // put: a 32 px panel on 1366x768 leaves {0, 32} with 1366x736. `panel` must not exceed the
  // height, because the subtraction is unsigned and would wrap.
  m.work_area = shell::PhysicalRect{{m.position.x, m.position.y + std::int32_t(panel)}, {m.size.width, m.size.height - panel}};
  return m;
}

}  // namespace

// Sizes are logical. Where 1000x800 does not fit, the expected size keeps 40 off the monitor and
// the 5:4 shape: 768 - 40 = 728 high and 728 * 1.25 = 910 wide. In portrait the width decides: 800
// - 40 = 760, and 760 / 1.25 = 608. At scale 1.5, 1080 becomes 720, giving 680 and 850. With no
// work area told, 120 is kept off instead: 648 and 810. A monitor smaller than the margin falls
// back to 1000x800. The offset is 30 below a logical height of 800, otherwise 50.
TEST(LoginWindowSize, FollowsTheMonitor) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::optional<Monitor> m;
    double w, h, offset;
  } cases[] = {
      {"no monitor", std::nullopt, 1000, 800, 50},
      {"1920x1080", monitor(1920, 1080, 1), 1000, 800, 50},
      {"1366x768", monitor(1366, 768, 1), 910, 728, 30},
      {"1920x1080 at 1.5", monitor(1920, 1080, 1.5), 850, 680, 30},
      {"portrait 800x1280", monitor(800, 1280, 1), 760, 608, 50},
      {"scale 0 counts as 1", monitor(1366, 768, 0), 910, 728, 30},
      {"negative scale counts as 1", monitor(1366, 768, -2), 910, 728, 30},
      {"logical height exactly 800", monitor(1600, 800, 1), 1000, 800, 50},
      {"logical height 799.5", monitor(1599, 1599, 2), 759.5, 759.5 / 1.25, 30},
      {"tiny monitor", monitor(30, 30, 1), 1000, 800, 30},
      {"NaN scale", monitor(1366, 768, nan), 910, 728, 30},
      {"1366x768, no work area told: room for a usual top bar and dock", untold(monitor(1366, 768, 1)), 810, 648, 30},
  };
  for (const auto& c : cases) {
    auto size = app::login_window_size(c.m);
    EXPECT_DOUBLE_EQ(size.width, c.w) << c.name;
    EXPECT_DOUBLE_EQ(size.height, c.h) << c.name;
    EXPECT_EQ(app::login_center_offset(c.m), c.offset) << c.name;
  }
}

// Positions are physical, and the logical offset is scaled before it lifts the window: at scale
// 1.5 an offset of 30 is 45 px, so y = (1080 - 1020) / 2 - 45 = -15. Nothing is clamped to the
// monitor at this step. Halves from centring are cut toward zero (-201 / 2 gives -100), while a
// half in the offset rounds away from it (2.5 counts as 3). NaN counts as no offset, and a huge
// offset stops at the 32-bit limit instead of overflowing.
TEST(Centring, PositionsOnTheMonitor) {
  struct Case {
    const char* name;
    Monitor m;
    shell::PhysicalSize outer;
    double offset;
    PhysicalPosition expected;
  } cases[] = {
      {"centred with offset", monitor(1920, 1080, 1), {1000, 800}, 50, {460, 90}},
      {"scaled offset", monitor(1920, 1080, 1.5), {1275, 1020}, 30, {322, -15}},
      {"second monitor", monitor(1920, 1080, 1, 1920, 0), {1000, 800}, 0, {2380, 140}},
      {"wider than monitor", monitor(800, 600, 1), {1001, 600}, 0, {-100, 0}},
      {"odd excess truncates toward zero", monitor(800, 600, 1), {803, 600}, 0, {-1, 0}},
      {"half offset rounds away from zero", monitor(1000, 1000, 1), {1000, 1000}, 2.5, {0, -3}},
      {"NaN offset", monitor(1000, 1000, 1), {1000, 1000}, std::nan(""), {0, 0}},
      {"huge offset clamps", monitor(1000, 1000, 1), {1000, 1000}, 1e30, {0, -2147483647}},
  };
  for (const auto& c : cases) {
    auto p = app::centered_position(c.m, c.outer, c.offset);
    EXPECT_EQ(p.x, c.expected.x) << c.name;
    EXPECT_EQ(p.y, c.expected.y) << c.name;
  }
}

// Only the position changes here, never the size. A window past the bottom right is pulled back by
// its own size: 1024 - 700 = 324 and 600 - 500 = 100. When it is larger than the area both edges
// cannot be kept, and the top left wins, so its title and first controls stay reachable.
TEST(WorkArea, ClampsAPositionIntoIt) {
  struct Case {
    const char* name;
    Monitor m;
    shell::PhysicalSize outer;
    PhysicalPosition at, expected;
  } cases[] = {
      {"inside stays", monitor(1366, 768, 1), {1000, 700}, {183, 20}, {183, 20}},
      {"above the top", monitor(1366, 768, 1), {910, 728}, {228, -10}, {228, 0}},
      {"past the bottom right", monitor(1024, 600, 1), {700, 500}, {400, 200}, {324, 100}},
      {"under a panel", with_top_panel(monitor(1366, 768, 1), 32), {910, 728}, {228, -10}, {228, 32}},
      {"left of a second monitor", monitor(1366, 768, 1, 1920, 0), {1000, 700}, {1800, 20}, {1920, 20}},
      {"larger than the area: its top left in it", with_top_panel(monitor(800, 600, 1), 32), {1000, 800}, {-100, -100}, {0, 32}},
  };
  for (const auto& c : cases) {
    auto p = app::inside_work_area(c.m, c.outer, c.at);
    EXPECT_EQ(p.x, c.expected.x) << c.name;
    EXPECT_EQ(p.y, c.expected.y) << c.name;
  }
}

namespace {

struct WindowsFixture : ::testing::Test {
  // Members are destroyed in reverse order, so standing ahead of `h` keeps the short pauses in
  // force until the application has gone.
  kestro::testing::ShortTimings timings{{std::chrono::milliseconds(5), std::chrono::milliseconds(5), std::chrono::milliseconds(40)}};
  kestro::testing::HeadlessApp h;
  void SetUp() override {
    h.app().manage(std::make_shared<core::SharedAppState>());
    h.app().set_command_handler([this](shell::InvokeCall& call) { return app::dispatch_command(h.app(), call); });
    // The tests that set no monitor of their own rely on this one; their expected 910x728 follows
    // from it.
    h.backend().set_monitors({monitor(1366, 768, 1)});
    h.start();
    h.app().run_on_main([&] { h.app().create_window({.label = "main"}); });
  }
  // Null when no window has the label, so callers assert on the result before using it. The shared
  // pointer also keeps the object readable after the application has dropped the window.
  std::shared_ptr<shell::headless::HeadlessWindow> window(const char* label) {
    return std::dynamic_pointer_cast<shell::headless::HeadlessWindow>(h.app().get_window(label));
  }
  // Waits until `pred` holds, checking on the main loop; the limit only
  // guards against a hang.
  template <class Pred>
  bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // run_on_main returns only after the function has run, which is why a local captured by
      // reference can carry the answer out. `pred` may run many times, so it should only look and
      // not change anything.
      bool ok = false;
      h.app().run_on_main([&] { ok = pred(); });
      if (ok) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

}  // namespace

TEST_F(WindowsFixture, LoginWindowIsBuiltHiddenThenCentredAndShown) {
  h.app().run_on_main([&] { app::open_login_panel(h.app()); });
  auto login = window("login_panel");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->options().url, "loginstart.html");
  EXPECT_EQ(login->options().title, "登录启动");
  EXPECT_FALSE(login->options().decorations);
  EXPECT_TRUE(login->options().transparent);
  // The creation options can be read at once, but size, place and focus are settled only with the
  // reveal, so they are checked after this wait.
  ASSERT_TRUE(eventually([&] { return login->is_visible(); }));
  EXPECT_EQ(login->inner_size().width, 910u);
  EXPECT_EQ(login->inner_size().height, 728u);
  // Vertically the centre is (768 - 728) / 2 = 20; lifted by 30 that is -10, which the clamp turns
  // into 0.
  EXPECT_EQ(login->outer_position()->x, (1366 - 910) / 2);
  // Centred 30 px up, as far as the top of the screen lets it go.
  EXPECT_EQ(login->outer_position()->y, 0);
  EXPECT_TRUE(login->is_focused());
  EXPECT_FALSE(login->always_on_top());
}

TEST_F(WindowsFixture, OpenHomePageHandsOverFromTheLoginWindow) {
  h.app().run_on_main([&] { app::open_login_panel(h.app()); });
  // The page handle goes by label and can be taken before the home window exists.
  auto home_page = h.page("home_panel");
  auto answer = h.page("login_panel").invoke("open_home_page");
  ASSERT_TRUE(answer.ok) << answer.json;
  auto home = window("home_panel");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->options().url, "home.html");
  ASSERT_TRUE(eventually([&] { return home->is_visible(); }));
  // The login window is hidden at once and destroyed a moment later.
  ASSERT_TRUE(eventually([&] { return h.app().get_window("login_panel") == nullptr; }));

  // The page tells us it loaded: the home window gets "open_home_page" once.
  home_page.listen("open_home_page", shell::EventTarget::labelled("home_panel"));
  // The load is reported twice, once to the whole application and once to the home window alone,
  // and the page must still get a single delivery. The listener is registered first so that this
  // delivery is counted.
  h.app().emit("home_panel_loaded", nullptr);
  h.app().emit_to("home_panel", "home_panel_loaded", nullptr);
  ASSERT_TRUE(eventually([&] { return home_page.deliveries().size() == 1; }));
  EXPECT_EQ(home_page.deliveries()[0].payload_json, "{}");

  // Asked again while the home window exists: brought back and told again.
  h.app().run_on_main([&] { home->hide(); });
  // Hidden just before, the window can be visible again only through this command. The second
  // delivery comes without a new load report, because the page is already loaded.
  ASSERT_TRUE(h.page("home_panel").invoke("open_home_page").ok);
  ASSERT_TRUE(eventually([&] { return home->is_visible() && home_page.deliveries().size() == 2; }));
}

TEST_F(WindowsFixture, BringingTheLoginWindowBackCancelsItsDelayedDestroy) {
  h.app().run_on_main([&] { app::open_login_panel(h.app()); });
  ASSERT_TRUE(h.page("login_panel").invoke("open_home_page").ok);
  ASSERT_TRUE(h.page("home_panel").invoke("open_login_window").ok);
  // Longer than the longest shortened pause, 40 ms, so a destroy that was still pending would have
  // run by the time the window is looked up.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  auto login = window("login_panel");
  ASSERT_TRUE(login);
  EXPECT_FALSE(login->destroyed());
  EXPECT_TRUE(login->is_visible());
}

TEST_F(WindowsFixture, OpenLoginWindowTwice) {
  auto page = h.page("login_panel");
  ASSERT_TRUE(h.page("main").invoke("open_login_window").ok);
  ASSERT_TRUE(window("login_panel"));
  // Registered between the two calls: the first builds the window, and the second finds it there
  // and sends its page the event instead.
  page.listen("open_login_window", shell::EventTarget::labelled("login_panel"));
  ASSERT_TRUE(h.page("main").invoke("open_login_window").ok);
  ASSERT_TRUE(eventually([&] { return page.deliveries().size() == 1; }));
}

// Each window on the screens people have: where its own size and place fit
// the monitor's work area they stand as they are; elsewhere the window is
// made smaller and moved until the whole of it lies in the work area.
TEST_F(WindowsFixture, EachWindowLiesWholeInItsMonitorsWorkArea) {
  // Size and top left corner in physical pixels, unlike the logical sizes in LoginWindowSize.
  struct Placement {
    std::uint32_t w, h;
    std::int32_t x, y;
  };
  struct Case {
    const char* name;
    Monitor m;
    // The home window is centred without an offset and loses height only when 800 does not fit. On
    // 1366x768 with a 32 px panel, 736 - 40 = 696 high, and y = (768 - 696) / 2 = 36: centred on
    // the monitor, not on the work area. At scale 2 with a 64 px panel the logical area is 768
    // high, so the login window is 728 * 2 = 1456 high, and its y of 72 - 60 = 12 is clamped to
    // 64.
    Placement login, home;
    // The work area told is not believed: the window lies whole on the monitor.
    bool broken_hint = false;
  } cases[] = {
      {"1024x600", monitor(1024, 600, 1), {700, 560, 162, 0}, {1000, 560, 12, 20}},
      {"1280x720", monitor(1280, 720, 1), {850, 680, 215, 0}, {1000, 680, 140, 20}},
      {"1366x768", monitor(1366, 768, 1), {910, 728, 228, 0}, {1000, 728, 183, 20}},
      {"1280x800", monitor(1280, 800, 1), {1000, 800, 140, 0}, {1000, 800, 140, 0}},
      {"1600x1000 (as before)", monitor(1600, 1000, 1), {1000, 800, 300, 50}, {1000, 800, 300, 100}},
      {"1920x1080 (as before)", monitor(1920, 1080, 1), {1000, 800, 460, 90}, {1000, 800, 460, 140}},
      {"2560x1600 at scale 2", monitor(2560, 1600, 2), {2000, 1600, 280, 0}, {2000, 1600, 280, 0}},
      {"1920x1080, 32 px panel (as before)", with_top_panel(monitor(1920, 1080, 1), 32), {1000, 800, 460, 90}, {1000, 800, 460, 140}},
      {"1366x768, 32 px panel", with_top_panel(monitor(1366, 768, 1), 32), {910, 728, 228, 32}, {1000, 696, 183, 36}},
      {"1024x600, 32 px panel", with_top_panel(monitor(1024, 600, 1), 32), {700, 560, 162, 32}, {1000, 528, 12, 36}},
      {"2560x1600 at scale 2, 32 px panel", with_top_panel(monitor(2560, 1600, 2), 64), {1820, 1456, 370, 64}, {2000, 1456, 280, 72}},
      {"1366x768 right of another, 32 px panel", with_top_panel(monitor(1366, 768, 1, 1920, 0), 32), {910, 728, 2148, 32}, {1000, 696, 2103, 36}},
      {"1366x768, no work area told (Wayland)", untold(monitor(1366, 768, 1)), {810, 648, 278, 30}, {1000, 648, 183, 60}},
      {"1920x1080, no work area told (as before)", untold(monitor(1920, 1080, 1)), {1000, 800, 460, 90}, {1000, 800, 460, 140}},
      {"1366x768, a work area just over the margin (a broken hint)", with_top_panel(monitor(1366, 768, 1), 723), {810, 648, 278, 30}, {1000, 648, 183, 60}, true},
  };
  for (const auto& c : cases) {
    h.app().run_on_main([&] { h.backend().set_monitors({c.m}); });
    for (const char* label : {"login_panel", "home_panel"}) {
      const std::string name = std::string(c.name) + ", " + label;
      const bool login = label == std::string("login_panel");
      const Placement& want = login ? c.login : c.home;
      // Both branches of the conditional must have the same type; the cast drops the login call's
      // result to match the home call, which returns nothing.
      h.app().run_on_main([&] { login ? (void)app::open_login_panel(h.app()) : app::open_home_panel(h.app()); });
      auto w = window(label);
      ASSERT_TRUE(w) << name;
      ASSERT_TRUE(eventually([&] { return w->is_visible(); })) << name;
      shell::PhysicalSize size;
      PhysicalPosition at;
      // Size and place are read in one step on the main loop, so no move or resize can fall
      // between them.
      h.app().run_on_main([&] { size = w->inner_size(), at = w->outer_position().value(); });
      const auto area = c.broken_hint ? shell::PhysicalRect{c.m.position, c.m.size} : shell::work_area_of(c.m);
      EXPECT_GE(at.x, area.position.x) << name;
      EXPECT_GE(at.y, area.position.y) << name;
      // Widened to 64 bits because adding a negative 32-bit position to an unsigned size would
      // wrap: -10 + 5u is 4294967291.
      EXPECT_LE(std::int64_t(at.x) + size.width, std::int64_t(area.position.x) + area.size.width) << name;
      EXPECT_LE(std::int64_t(at.y) + size.height, std::int64_t(area.position.y) + area.size.height) << name;
      EXPECT_EQ(size.width, want.w) << name;
      EXPECT_EQ(size.height, want.h) << name;
      EXPECT_EQ(at.x, want.x) << name;
      EXPECT_EQ(at.y, want.y) << name;
      // Without this the next monitor's case would find the old window and bring it back, instead
      // of building one for the new screen.
      h.app().run_on_main([&] { w->destroy(); });
    }
  }
}
