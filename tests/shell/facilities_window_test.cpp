/*
 * Invokes the window commands from a page and checks their effect both through further commands
 * and on the window objects of a headless backend. A command acts on the calling page's window
 * unless its arguments carry a label that names another. The tests replace the backend's monitors
 * where scale or position matters, and do so before the window exists. Malformed arguments must
 * come back as an error text that names the command and the reason.
 */
#include <gtest/gtest.h>

#include "facilities_harness.hpp"

namespace kestro::shell::testing {
namespace {

TEST(WindowFacility, OperatesOnTheCallersWindowOrTheNamedOne) {
  FacilityHarness h;
  auto login = h.page("login_panel");
  auto home_window = h.open_window("home_panel");

  ASSERT_TRUE(login.invoke("plugin:window|maximize").ok);
  EXPECT_EQ(login.invoke("plugin:window|is_maximized").value(), Json(true));
  // The call carried no label, so it may touch the caller's window and no other.
  EXPECT_FALSE(home_window->is_maximized());

  ASSERT_TRUE(login.invoke("plugin:window|minimize", {{"label", "home_panel"}}).ok);
  EXPECT_TRUE(home_window->is_minimized());
  // The reverse check: a call with a label must leave the caller's own window as it was.
  EXPECT_EQ(login.invoke("plugin:window|is_minimized").value(), Json(false));

  ASSERT_TRUE(login.invoke("plugin:window|unmaximize").ok);
  EXPECT_EQ(login.invoke("plugin:window|is_maximized").value(), Json(false));

  ASSERT_TRUE(login.invoke("plugin:window|hide", {{"label", "home_panel"}}).ok);
  EXPECT_FALSE(home_window->is_visible());
  ASSERT_TRUE(login.invoke("plugin:window|show", {{"label", "home_panel"}}).ok);
  ASSERT_TRUE(login.invoke("plugin:window|set_focus", {{"label", "home_panel"}}).ok);
  EXPECT_TRUE(home_window->is_visible());
  EXPECT_TRUE(home_window->is_focused());

  // No window with this label was opened in this test. The command must answer with an error
  // instead of falling back to the caller's window.
  auto missing = login.invoke("plugin:window|show", {{"label", "update_window"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error(), "window not found");
}

TEST(WindowFacility, SizesGoInLogicalOrPhysicalUnitsAndComeBackPhysical) {
  struct Case {
    const char* name;
    Json value;
    Json inner_size;
  };
  // At scale 2 a logical 400 x 300 becomes 800 x 600, while physical sizes pass through unchanged.
  // The typed form puts unit and numbers side by side, and its fraction survives until after
  // scaling: 100.5 x 2 = 201.
  const Case cases[] = {
      {"logical at scale 2", {{"Logical", {{"width", 400}, {"height", 300}}}}, {{"width", 800}, {"height", 600}}},
      {"physical at scale 2", {{"Physical", {{"width", 1000}, {"height", 500}}}}, {{"width", 1000}, {"height", 500}}},
      {"typed form", {{"type", "Logical"}, {"width", 100.5}, {"height", 50}}, {{"width", 201}, {"height", 100}}},
  };
  for (const auto& c : cases) {
    FacilityHarness h;
    // Set before the page is opened, so the window starts out on the monitor with scale 2.
    h.backend().set_monitors({Monitor{"hidpi", {0, 0}, {3840, 2160}, 2.0}});
    auto page = h.page("home_panel");
    EXPECT_EQ(page.invoke("plugin:window|scale_factor").value(), Json(2.0)) << c.name;
    auto r = page.invoke("plugin:window|set_size", {{"value", c.value}});
    ASSERT_TRUE(r.ok) << c.name << ": " << r.json;
    EXPECT_EQ(page.invoke("plugin:window|inner_size").value(), c.inner_size) << c.name;
  }
}

TEST(WindowFacility, CenterPlacesTheWindowInTheMiddleOfItsMonitor) {
  FacilityHarness h;
  // A panel of 40 px along the top.
  h.backend().set_monitors({Monitor{"wide", {1920, 0}, {2560, 1440}, 1.0, PhysicalRect{{1920, 40}, {2560, 1400}}}});
  auto page = h.page("home_panel");
  ASSERT_TRUE(page.invoke("plugin:window|set_size", {{"value", {{"Logical", {{"width", 1000}, {"height", 800}}}}}}).ok);
  ASSERT_TRUE(page.invoke("plugin:window|center").ok);
  // Centring uses the whole monitor, not the work area: x = 1920 + (2560 - 1000) / 2 = 2700 and y
  // = (1440 - 800) / 2 = 320. Centring below the panel would give y = 40 + (1400 - 800) / 2 = 340.
  EXPECT_EQ(page.invoke("plugin:window|outer_position").value(), Json({{"x", 1920 + 780}, {"y", 320}}));
  EXPECT_EQ(page.invoke("plugin:window|current_monitor").value(),
            Json::parse(R"({"name":"wide","position":{"x":1920,"y":0},"scaleFactor":1.0,"size":{"height":1440,"width":2560},
                            "workArea":{"position":{"x":1920,"y":40},"size":{"height":1400,"width":2560}}})"));

  // Where the window system tells no position, the page hears so, not (0, 0).
  auto window = std::dynamic_pointer_cast<headless::HeadlessWindow>(h.app().get_window("home_panel"));
  ASSERT_TRUE(window);
  h.app().run_on_main([&] { window->set_position_known(false); });
  EXPECT_EQ(page.invoke("plugin:window|outer_position").value(), Json(nullptr));
}

TEST(WindowFacility, CloseGoesThroughTheApplicationsCloseHandling) {
  FacilityHarness h;
  // The handler holds this by reference, so changing it later turns the refusal off without
  // registering a second handler.
  bool prevent = true;
  h.app().on_window_close([&](App&, CloseRequest& request) {
    if (prevent && request.label == "home_panel") request.prevent_close();
  });
  auto page = h.page("login_panel");
  h.open_window("home_panel");

  // The command answers ok even though the handler keeps the window. Success means the request was
  // delivered, so the outcome has to be read from whether the window still exists.
  ASSERT_TRUE(page.invoke("plugin:window|close", {{"label", "home_panel"}}).ok);
  EXPECT_NE(h.app().get_window("home_panel"), nullptr);
  prevent = false;
  ASSERT_TRUE(page.invoke("plugin:window|close", {{"label", "home_panel"}}).ok);
  EXPECT_EQ(h.app().get_window("home_panel"), nullptr);
  EXPECT_EQ(page.invoke("plugin:window|get_all_windows").value(), Json::array({"login_panel"}));
}

// The cases cover a zero size, text in place of a number, an unknown unit and text in place of a
// boolean. Every expected message shares one prefix built from the command name, followed by the
// case's own reason.
TEST(WindowFacility, MalformedValuesAreRefused) {
  struct Case {
    const char* command;
    Json value;
    const char* reason;
  };
  const Case cases[] = {
      {"plugin:window|set_size", {{"Logical", {{"width", 0}, {"height", 10}}}}, "a size must be positive"},
      {"plugin:window|set_size", {{"Logical", {{"width", "wide"}, {"height", 10}}}}, "expected numbers `width` and `height`"},
      {"plugin:window|set_size", {{"Inches", {{"width", 1}, {"height", 1}}}}, "expected a Logical or Physical value"},
      {"plugin:window|set_always_on_top", "yes", "invalid type: string \"yes\", expected a boolean"},
  };
  // One page serves all cases, since a refused call is judged by its answer alone and no case
  // depends on window state.
  FacilityHarness h;
  auto page = h.page("main");
  for (const auto& c : cases) {
    auto r = page.invoke(c.command, {{"value", c.value}});
    EXPECT_FALSE(r.ok) << c.command << " " << c.value.dump();
    EXPECT_EQ(r.error(), std::string("invalid args `value` for command `") + c.command + "`: " + c.reason);
  }
}

}  // namespace
}  // namespace kestro::shell::testing
