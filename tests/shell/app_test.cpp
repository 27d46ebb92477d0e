/*
 * Drives the application shell without a display and checks command calls, events, windows and the
 * exit sequence. A page's call passes the check of its origin and the access table before it
 * reaches the command handler, whose result or exception becomes the answer. Windows and event
 * deliveries belong to the main loop, so the tests change windows through run_on_main and use an
 * empty task there to let posted deliveries finish.
 */
#include <gtest/gtest.h>

#include "shell/origins.hpp"
#include "support/headless_app.hpp"

using namespace kestro;
using shell::EventTarget;
using shell::InvokeCall;
using util::Json;

namespace {

// A command handler answering "echo" with its arguments and throwing on "boom".
bool test_commands(InvokeCall& call) {
  // Returning true means the command was handled here. False at the end turns into the "not found"
  // answer, and the text of an exception becomes the error the page sees.
  if (call.command == "echo") {
    call.responder.resolve(call.args);
    return true;
  }
  if (call.command == "boom") throw std::runtime_error("kaputt");
  return false;
}

// The handler and the access check are set before the start, and the three windows are created on
// the main loop, so each test begins with pages that can call and listen.
struct AppFixture : ::testing::Test {
  kestro::testing::HeadlessApp h;
  void SetUp() override {
    h.app().set_command_handler(test_commands);
    h.app().set_access_check([](const std::string& key, const std::string&, const std::string& origin)
                                 -> std::optional<shell::GrantedScopes> {
      // The only grant in the table. An empty set of scopes still allows the call, while nullopt
      // denies it.
      if (key == "plugin:store|get" && shell::is_app_origin(origin)) return shell::GrantedScopes{};
      return std::nullopt;
    });
    h.start();
    h.app().run_on_main([&] {
      for (auto label : {"main", "home_panel", "login_panel"}) h.app().create_window({.label = label});
    });
  }
};

}  // namespace

// The order of the checks shows in the errors. The unknown "nope" gets past the access check from
// the application's own origin and fails as not found, while "echo" from a foreign origin never
// reaches the handler. "plugin:store|get" is granted, and the handler then sees only "get".
TEST_F(AppFixture, CallsAreGatedByOriginAndTable) {
  struct Case {
    const char* command;
    const char* origin;
    bool ok;
    const char* error;
  } cases[] = {
      {"echo", "kestro://localhost", true, ""},
      {"echo", "http://localhost:1420", true, ""},
      {"echo", "http://127.0.0.1:1420", true, ""},
      {"echo", "https://evil.example", false, "Command echo not allowed by ACL"},
      {"echo", "http://kestro.localhost", true, ""},
      {"nope", "kestro://localhost", false, "Command nope not found"},
      {"boom", "kestro://localhost", false, "kaputt"},
      {"plugin:store|get", "kestro://localhost", false, "Command get not found"},
      {"plugin:store|get", "https://evil.example", false, "Command plugin:store|get not allowed by ACL"},
      {"plugin:window|unminimize", "kestro://localhost", false, "Command plugin:window|unminimize not allowed by ACL"},
  };
  for (const auto& c : cases) {
    auto answer = h.page("home_panel", c.origin).invoke(c.command, {{"x", 1}});
    EXPECT_EQ(answer.ok, c.ok) << c.command << " from " << c.origin;
    if (!c.ok) {
      EXPECT_EQ(answer.error(), c.error) << c.command << " from " << c.origin;
    }
  }
}

TEST_F(AppFixture, EventsReachTheirTargetsOnly) {
  auto main_page = h.page("main");
  auto home_page = h.page("home_panel");
  main_page.listen("sync_setting", EventTarget::labelled("main"));
  home_page.listen("sync_setting", EventTarget::labelled("home_panel"));
  home_page.listen("zoduz-log");  // any target
  int native = 0;
  // A listener in native code for the same target as the main page's, so one emit has to reach
  // both kinds.
  h.app().events().listen("sync_setting", EventTarget::labelled("main"), [&](const std::string&) { ++native; });

  h.app().emit_to("main", "sync_setting", Json::object());
  // No window has this label, yet the home page receives the event, because it listens for any
  // target.
  h.app().emit_to("update_window", "zoduz-log", 7);
  h.app().emit("zoduz-log", {{"level", "INFO"}});
  h.app().run_on_main([] {});  // deliveries are posted to the main loop

  auto to_main = main_page.deliveries();
  ASSERT_EQ(to_main.size(), 1u);
  EXPECT_EQ(to_main[0].event, "sync_setting");
  auto to_home = home_page.deliveries();
  ASSERT_EQ(to_home.size(), 2u);  // both zoduz-log emits, not the sync_setting to main
  // Deliveries keep the order of the emits: first the bare number, then the object.
  EXPECT_EQ(to_home[0].payload_json, "7");
  EXPECT_EQ(to_home[1].payload_json, R"({"level":"INFO"})");
  EXPECT_EQ(native, 1);
}

TEST_F(AppFixture, WindowsAreFoundByLabelAndForgottenWhenDestroyed) {
  auto home = h.page("home_panel");
  home.listen("x");
  h.app().run_on_main([&] { h.app().get_window("home_panel")->destroy(); });
  EXPECT_EQ(h.app().get_window("home_panel"), nullptr);
  h.app().emit("x", 1);  // no window, no delivery, no crash
  h.app().run_on_main([] {});
  // Destroying one window must leave the others registered.
  EXPECT_NE(h.app().get_window("main"), nullptr);
}

// Copies share one answered state: once the copy has resolved, rejecting through the original
// returns false and sends nothing, and so does a second resolve.
TEST(Responder, AnswersExactlyOnce) {
  int sends = 0;
  shell::Responder r([&](bool, const std::string&) { ++sends; });
  auto copy = r;
  EXPECT_TRUE(copy.resolve(Json(1)));
  EXPECT_FALSE(r.reject("late"));
  EXPECT_FALSE(copy.resolve(Json(2)));
  EXPECT_EQ(sends, 1);
  EXPECT_TRUE(r.answered());
}

// Both callbacks are registered before the start, or the ready event could be missed. The exit
// code given to exit comes back from stop, and the size check rules out repeated or additional
// events.
TEST(AppExit, RunEventsInOrderAndExitCode) {
  kestro::testing::HeadlessApp h;
  std::vector<shell::RunEvent> seen;
  h.app().on_run_event([&](shell::App&, shell::RunEvent e) { seen.push_back(e); });
  bool setup_ran = false;
  h.app().on_setup([&](shell::App&) { setup_ran = true; });
  h.start();
  h.app().exit(0);
  EXPECT_EQ(h.stop(), 0);
  EXPECT_TRUE(setup_ran);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], shell::RunEvent::ready);
  EXPECT_EQ(seen[1], shell::RunEvent::exit_requested);
  EXPECT_EQ(seen[2], shell::RunEvent::exit);
}
