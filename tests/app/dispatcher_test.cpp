/*
 * Sends commands from a headless page through app::dispatch_command and compares the JSON value or
 * error text that comes back. The fixture tests use the dispatcher's own command table and a new
 * SharedAppState per test, so settings stored by one test do not reach the next. The last test
 * passes its own rows instead, to cover handlers that throw or answer late. Handler and state are
 * registered before the application starts, and windows are created on the main loop.
 */
#include <gtest/gtest.h>

#include <future>

#include "app/dispatcher.hpp"
#include "core/app_state.hpp"
#include "support/headless_app.hpp"

using namespace kestro;
using app::CommandCall;
using app::CommandResult;
using app::CommandRow;
using util::Json;

namespace {

struct DispatcherFixture : ::testing::Test {
  kestro::testing::HeadlessApp h;
  void SetUp() override {
    h.app().manage(std::make_shared<core::SharedAppState>());
    h.app().set_command_handler([this](shell::InvokeCall& call) { return app::dispatch_command(h.app(), call); });
    h.start();
    h.app().run_on_main([&] { h.app().create_window({.label = "home_panel"}); });
  }
  shell::headless::TestPage::Answer call(const std::string& name, Json args = Json::object()) {
    return h.page("home_panel").invoke(name, std::move(args));
  }
};

// get_config answers an array in the order URL, port, secret. The secret comes from the build
// constant, so the expectation follows the build.
Json defaults() { return Json::array({"http://localhost:18789", 30789, std::string(build::default_webhook_secret)}); }

}  // namespace

TEST_F(DispatcherFixture, NamesMatchExactly) {
  // Differences in case or spacing make a name unknown. The empty name is echoed too, giving
  // "Command  not found" with two spaces.
  for (const char* name : {"Exit_App", "get_config ", " get_config", "GET_CONFIG", "start_razuzove", ""}) {
    auto a = call(name);
    EXPECT_FALSE(a.ok) << "[" << name << "]";
    EXPECT_EQ(a.error(), std::string("Command ") + name + " not found");
  }
  EXPECT_EQ(call("get_config").value(), defaults());
}

TEST_F(DispatcherFixture, ArgumentDecodingTable) {
  // These values all differ from the defaults, so a rejected call that had stored even one field
  // would show up in the get_config check below. The two helpers each change one key of a copy.
  const Json good = {{"duvedezUrl", "http://127.0.0.1:1"}, {"callbackPort", 1}, {"webhookSecret", "s"}};
  auto with = [&](const char* key, Json value) {
    Json a = good;
    a[key] = std::move(value);
    return a;
  };
  auto without = [&](const char* key) {
    Json a = good;
    a.erase(key);
    return a;
  };
  const std::string prefix = "invalid args `callbackPort` for command `set_config`: ";
  // u16 ends at 65535, so 65536 is the first value too large. A float is refused by type even when
  // it is whole, as 30789.0 is. An array as arguments reads like an object without keys, so the
  // URL is reported missing.
  struct Case {
    const char* name;
    Json args;
    std::string error;
  } cases[] = {
      {"port too big", with("callbackPort", 70000), prefix + "invalid value: integer `70000`, expected u16"},
      {"port 65536", with("callbackPort", 65536), prefix + "invalid value: integer `65536`, expected u16"},
      {"negative port", with("callbackPort", -1), prefix + "invalid value: integer `-1`, expected u16"},
      {"port as text", with("callbackPort", "30789"), prefix + "invalid type: string \"30789\", expected u16"},
      {"port as float", with("callbackPort", 30789.0), prefix + "invalid type: floating point `30789.0`, expected u16"},
      {"fraction", with("callbackPort", 3.5), prefix + "invalid type: floating point `3.5`, expected u16"},
      {"missing url", without("duvedezUrl"),
       "invalid args `duvedezUrl` for command `set_config`: command set_config missing required key duvedezUrl"},
      {"null secret", with("webhookSecret", nullptr),
       "invalid args `webhookSecret` for command `set_config`: invalid type: null, expected a string"},
      {"boolean url", with("duvedezUrl", true),
       "invalid args `duvedezUrl` for command `set_config`: invalid type: boolean `true`, expected a string"},
      {"args not an object", Json::array({1}),
       "invalid args `duvedezUrl` for command `set_config`: command set_config missing required key duvedezUrl"},
  };
  for (const auto& c : cases) {
    auto a = call("set_config", c.args);
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.error(), c.error) << c.name;
    EXPECT_EQ(call("get_config").value(), defaults()) << c.name << " changed the settings";
  }
}

TEST_F(DispatcherFixture, ExtraAndSuppliedKeysFromThePageAreIgnored) {
  // Zero and empty strings are valid values and must be stored as given, not replaced by the
  // defaults.
  Json args = {{"duvedezUrl", ""},   {"callbackPort", 0},    {"webhookSecret", ""},
               {"state", "forged"}, {"appHandle", 12345}, {"unknown", {1, 2}}};
  auto a = call("set_config", args);
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "null");
  EXPECT_EQ(call("get_config").value(), Json::array({"", 0, ""}));
  ASSERT_TRUE(call("set_config", {{"duvedezUrl", "u"}, {"callbackPort", 65535}, {"webhookSecret", "x"}}).ok);
  EXPECT_EQ(call("get_config").value(), Json::array({"u", 65535, "x"}));
}

TEST_F(DispatcherFixture, DirectoryCommands) {
  EXPECT_EQ(call("get_home_dir").value(), Json(h.app().paths().home.string()));
  EXPECT_EQ(call("get_app_data_dir").value(), Json(h.app().paths().app_data.string()));
  EXPECT_EQ(call("get_current_dir").value(), Json(std::filesystem::current_path().string()));
}

// Rows of a test table: a sync row that throws, an async row that throws, and
// an async row that waits for the test before answering.
namespace {
// Belongs to the running test, which must set it before invoking "slow". A promise gives out its
// future once, so each "slow" call needs a new promise.
std::promise<void>* release_slow = nullptr;

const std::vector<CommandRow> test_rows = {
    {"sync_throws", [](CommandCall&) -> CommandResult { throw std::runtime_error("sync boom"); }, {}},
    {"async_throws", {}, [](CommandCall&) -> asio::awaitable<CommandResult> {
       // The co_return below is never reached, but it makes this lambda a coroutine, so the
       // exception travels through the awaitable and not out of the plain call.
       throw std::runtime_error("async boom");
       co_return shell::Reply();
     }},
    {"slow", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       auto fut = release_slow->get_future();
       // Waiting on the main loop would deadlock: the test has to destroy a window there before it
       // releases the promise.
       co_await c.app.runtime().run_blocking([&] { fut.wait(); });
       co_return shell::Reply(Json("late"));
     }},
    {"sync_ok", [](CommandCall& c) -> CommandResult {
       // Runs on the main loop thread.
       return shell::Reply(Json(c.app.on_main_thread()));
     }, {}},
};
}  // namespace

TEST(DispatcherAnswers, ExactlyOneAnswerUnderExceptionsAndDestroyedWindows) {
  kestro::testing::HeadlessApp h;
  std::atomic<int> answers{0};
  h.app().set_command_handler([&](shell::InvokeCall& call) { return app::dispatch_command(h.app(), call, test_rows); });
  h.start();
  h.app().run_on_main([&] { h.app().create_window({.label = "login_panel"}); });

  auto page = h.page("login_panel");
  auto a = page.invoke("sync_throws");
  EXPECT_EQ(a.error(), "sync boom");
  a = page.invoke("async_throws");
  EXPECT_EQ(a.error(), "async boom");
  EXPECT_EQ(page.invoke("sync_ok").value(), Json(true));

  std::promise<void> release;
  release_slow = &release;
  std::promise<std::string> got;
  shell::InvokeCall slow{"slow", Json::object(), "login_panel", "kestro://localhost",
                         shell::Responder([&](bool, const std::string& json) {
                           // Counted before the promise is set, so the test sees the increment
                           // once get() returns.
                           ++answers;
                           got.set_value(json);
                         })};
  h.app().post_main([&, slow]() mutable { h.app().invoke(std::move(slow)); });
  // "slow" cannot have answered yet, because release is set only after this, so its answer comes
  // when the window is already gone.
  h.app().run_on_main([&] { h.app().get_window("login_panel")->destroy(); });
  release.set_value();
  EXPECT_EQ(got.get_future().get(), "\"late\"");
  EXPECT_EQ(answers.load(), 1);
}
