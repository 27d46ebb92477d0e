/*
 * Checks how events travel between pages, and between pages and the application, in a headless
 * shell. A page registers through listen, a page emits, and the test compares the deliveries that
 * the listening page reports. Deliveries to pages are queued on the main loop, so settle has to
 * run between an emit and a look at the deliveries, or the look may come too early. Each test
 * builds its own harness, so no listener or delivery carries over from one test to another.
 */
#include <gtest/gtest.h>

#include <set>

#include "facilities_harness.hpp"

namespace kestro::shell::testing {
namespace {

// Main-loop tasks run in order: once a later call has been answered, every
// delivery queued by an earlier one has reached its window.
void settle(TestPage& page) { ASSERT_TRUE(page.invoke("plugin:os|platform").ok); }

// Returns the id the application gave the listener. A null target is left out of the arguments
// instead of being sent as null. A refused call records a failure and yields 0, and the test runs
// on.
std::uint64_t listen(TestPage& page, const std::string& event, Json target, std::uint64_t handler = 0) {
  Json args = {{"event", event}, {"handler", handler}};
  if (!target.is_null()) args["target"] = std::move(target);
  auto r = page.invoke("plugin:event|listen", args);
  EXPECT_TRUE(r.ok) << r.json;
  return r.ok ? r.value().get<std::uint64_t>() : 0;
}

// Joins event and payload into texts such as zoduz_connect_success=2. A multiset keeps repeats, so
// a delivery made twice counts as 2, and the order of arrival plays no part. The payload stays
// JSON text, so a string payload keeps its quotes.
std::multiset<std::string> payloads(const TestPage& page) {
  std::multiset<std::string> out;
  for (const auto& d : page.deliveries()) out.insert(d.event + "=" + d.payload_json);
  return out;
}

TEST(EventFacility, TargetedEmitsReachMatchingAndAnyTargetListeners) {
  struct Case {
    const char* name;
    Json target;  // the listener's
    bool hears_emit_to_home;
  };
  // The emit below addresses the label home_panel. The listener's own target decides, not the
  // window it lives in: the listening page is main in each case, yet the AnyLabel main listener
  // hears nothing, while the three kinds that carry the label home_panel do.
  const Case cases[] = {
      {"no target", nullptr, true},
      {"Any", {{"kind", "Any"}}, true},
      {"AnyLabel home_panel", {{"kind", "AnyLabel"}, {"label", "home_panel"}}, true},
      {"WebviewWindow home_panel", {{"kind", "WebviewWindow"}, {"label", "home_panel"}}, true},
      {"Window home_panel", {{"kind", "Window"}, {"label", "home_panel"}}, true},
      {"AnyLabel main", {{"kind", "AnyLabel"}, {"label", "main"}}, false},
      {"App", {{"kind", "App"}}, false},
  };
  for (const auto& c : cases) {
    // A new application for each case keeps the size check below exact, since deliveries of an
    // earlier case would add to it.
    FacilityHarness h;
    auto listener = h.page("main");
    auto sender = h.page("login_panel");
    listen(listener, "zoduz_connect_success", c.target);

    ASSERT_TRUE(sender.invoke("plugin:event|emit_to", {{"target", {{"kind", "AnyLabel"}, {"label", "home_panel"}}},
                                                        {"event", "zoduz_connect_success"},
                                                        {"payload", true}})
                    .ok);
    settle(sender);
    EXPECT_EQ(listener.deliveries().size(), c.hears_emit_to_home ? 1u : 0u) << c.name;

    // A plain emit reaches every listener of the event, whatever its target.
    ASSERT_TRUE(sender.invoke("plugin:event|emit", {{"event", "zoduz_connect_success"}, {"payload", 2}}).ok);
    settle(sender);
    // Looks for the second payload by value, because the delivery of the targeted emit may still
    // be in the list.
    EXPECT_EQ(payloads(listener).count("zoduz_connect_success=2"), 1u) << c.name;
  }
}

TEST(EventFacility, DeliveriesCarryThePagesCallbackNumber) {
  FacilityHarness h;
  auto page = h.page("main");
  auto id = listen(page, "ws_connect", {{"kind", "AnyLabel"}, {"label", "main"}}, 42);
  // The target may be a bare label, and the payload may be left out: it then arrives as null.
  ASSERT_TRUE(page.invoke("plugin:event|emit_to", {{"target", "main"}, {"event", "ws_connect"}}).ok);
  settle(page);
  auto got = page.deliveries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].listener_id, id);
  EXPECT_EQ(got[0].handler, 42u);
  EXPECT_EQ(got[0].payload_json, "null");
}

// A delivery waits on the main loop after its emit. A page that reloads, or
// whose window is made anew, before it runs starts numbering its handlers
// from 1 again: the old listener's delivery must reach no later document.
TEST(EventFacility, ADeliveryQueuedBeforeThePageWentReachesNoLaterDocument) {
  for (bool window_made_anew : {false, true}) {
    SCOPED_TRACE(window_made_anew ? "window made anew" : "page reloaded");
    FacilityHarness h;
    auto page = h.page("main");
    listen(page, "logout", nullptr, 1);
    // Both steps run inside one main-loop task, so the delivery queued by the emit cannot run
    // until the page has gone. As two separate tasks, the delivery could slip in between.
    h.app().run_on_main([&] {
      h.app().emit("logout", Json("stale"));
      if (window_made_anew) {
        h.app().on_window_destroyed("main");
        h.app().create_window({.label = "main"});
      } else {
        h.app().on_page_replaced("main");
      }
    });
    // Uses handler number 1 again, the number of the stale listener, so a late delivery would land
    // in the new document's handler.
    auto fresh = listen(page, "ws_connect", nullptr, 1);
    ASSERT_TRUE(page.invoke("plugin:event|emit", {{"event", "ws_connect"}, {"payload", "new"}}).ok);
    settle(page);
    // Stops the test unless there is exactly one delivery, which the index on the next line relies
    // on.
    ASSERT_EQ(payloads(page), (std::multiset<std::string>{"ws_connect=\"new\""}));
    EXPECT_EQ(page.deliveries()[0].listener_id, fresh);
  }
}

TEST(EventFacility, UnlistenStopsOnlyTheCallersOwnListener) {
  FacilityHarness h;
  auto main_page = h.page("main");
  auto home_page = h.page("home_panel");
  auto main_id = listen(main_page, "logout", nullptr);
  listen(home_page, "logout", nullptr);

  bool native_heard = false;
  auto native_id = h.app().events().listen("logout", EventTarget::any(), [&](const std::string&) { native_heard = true; });

  // Neither another page's listener nor the application's can be dropped by a page.
  ASSERT_TRUE(home_page.invoke("plugin:event|unlisten", {{"event", "logout"}, {"eventId", main_id}}).ok);
  // Both unlisten calls are answered as ok although they drop nothing; the emit that follows is
  // what shows that the listeners are still there.
  ASSERT_TRUE(home_page.invoke("plugin:event|unlisten", {{"event", "logout"}, {"eventId", native_id}}).ok);
  ASSERT_TRUE(home_page.invoke("plugin:event|emit", {{"event", "logout"}}).ok);
  settle(home_page);
  EXPECT_EQ(main_page.deliveries().size(), 1u);
  EXPECT_TRUE(native_heard);

  ASSERT_TRUE(main_page.invoke("plugin:event|unlisten", {{"event", "logout"}, {"eventId", main_id}}).ok);
  ASSERT_TRUE(home_page.invoke("plugin:event|emit", {{"event", "logout"}}).ok);
  settle(home_page);
  EXPECT_EQ(main_page.deliveries().size(), 1u);
  // The emitting page hears its own emits: two were sent, and its listener was in place for both.
  EXPECT_EQ(home_page.deliveries().size(), 2u);
}

TEST(EventFacility, EmitsReachTheApplicationsListeners) {
  FacilityHarness h;
  auto page = h.page("home_panel");
  std::string heard;
  h.app().events().listen("home_panel_loaded", EventTarget::labelled("home_panel"),
                          [&](const std::string& payload) { heard = payload; });
  ASSERT_TRUE(page.invoke("plugin:event|emit", {{"event", "home_panel_loaded"}, {"payload", {{"ok", true}}}}).ok);
  // Read without settle: the application's listener has to have run by the time the emit is
  // answered, unlike deliveries to pages.
  EXPECT_EQ(heard, R"({"ok":true})");
}

TEST(EventFacility, MalformedTargetsAreRefused) {
  struct Case {
    const char* name;
    const char* command;
    Json target;
    const char* reason;
  };
  const Case cases[] = {
      {"unknown kind", "plugin:event|listen", {{"kind", "Tray"}},
       "unknown variant `Tray`, expected one of `Any`, `AnyLabel`, `App`, `Window`, `Webview`, `WebviewWindow`"},
      {"label missing", "plugin:event|listen", {{"kind", "AnyLabel"}}, "missing field `label`"},
      {"not a map", "plugin:event|emit_to", 5, "invalid type: integer `5`, expected an event target"},
      {"the application as a target", "plugin:event|emit_to", {{"kind", "App"}},
       "events are sent to a label or to any target"},
  };
  FacilityHarness h;
  auto page = h.page("main");
  for (const auto& c : cases) {
    // The same arguments serve both commands, so the target is the one part that differs between
    // the cases.
    auto r = page.invoke(c.command, {{"event", "e"}, {"target", c.target}});
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.error(), std::string("invalid args `target` for command `") + c.command + "`: " + c.reason) << c.name;
  }
}

}  // namespace
}  // namespace kestro::shell::testing
