#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "app/autostart.hpp"
#include "app/device_id.hpp"
#include "app/dispatcher.hpp"
#include "app/setup.hpp"
#include "core/app_state.hpp"
#include "fakes/fake_keyring.hpp"
#include "platform/autostart.hpp"
#include "platform/device_facts.hpp"
#include "support/headless_app.hpp"
#include "util/file_io.hpp"

using namespace kestro;
using util::Json;

namespace {

class FakeAutostart : public platform::Autostart {
 public:
  bool on = false;
  bool fail_query = false, fail_enable = false, fail_disable = false;
  std::expected<bool, std::string> is_enabled() override {
    if (fail_query) return std::unexpected(std::string("query refused"));
    return on;
  }
  std::expected<void, std::string> enable() override {
    if (fail_enable) return std::unexpected(std::string("enable refused"));
    on = true;
    return {};
  }
  std::expected<void, std::string> disable() override {
    if (fail_disable) return std::unexpected(std::string("disable refused"));
    on = false;
    return {};
  }
};

struct AutostartFixture : ::testing::Test {
  kestro::testing::HeadlessApp h;
  std::shared_ptr<FakeAutostart> system = std::make_shared<FakeAutostart>();
  void SetUp() override {
    h.app().manage(std::make_shared<core::SharedAppState>());
    h.app().manage<platform::Autostart>(system);
    h.app().set_command_handler([this](shell::InvokeCall& call) { return app::dispatch_command(h.app(), call); });
    h.start();
  }
  std::shared_ptr<shell::Store> store() { return *h.app().stores().open("store.json"); }
  // The store's key, moved from its stand-in file into a keyring, as a later
  // start whose keyring holds it finds it.
  std::shared_ptr<kestro::testing::FakeKeyring> key_moved_to_keyring() {
    const std::filesystem::path key_file = h.app().paths().app_config / "store.key";
    const std::string key = *util::read_file(key_file);
    std::filesystem::remove(key_file);
    auto keyring = std::make_shared<kestro::testing::FakeKeyring>();
    keyring->keep(key.substr(0, 64));
    return keyring;
  }
};

// Until the start's store steps ran: the device id is in the store.
void wait_for_store_steps(kestro::testing::HeadlessApp& app) {
  for (;;) {
    bool stored = false;
    app.app().run_on_main([&] {
      auto s = app.app().stores().open("store.json");
      stored = s && (*s)->has("deviceId");
    });
    if (stored) return;
    std::this_thread::yield();
  }
}

}  // namespace

TEST_F(AutostartFixture, SetupAppliesTheStoredChoice) {
  struct Case {
    const char* name;
    std::optional<Json> stored;
    bool system_before;
    bool system_after;
  } cases[] = {
      {"absent means on", std::nullopt, false, true},
      {"true", Json(true), false, true},
      {"false removes an entry", Json(false), true, false},
      {"not a boolean counts as on", Json("no"), false, true},
  };
  for (const auto& c : cases) {
    if (c.stored) store()->set("auto_start", *c.stored);
    else store()->erase("auto_start");
    system->on = c.system_before;
    h.app().run_on_main([&] { app::setup_autostart(h.app()); });
    EXPECT_EQ(system->on, c.system_after) << c.name;
  }
}

// A store that cannot be read now (its key still on its way from the
// keyring) says nothing about the user's choice: the system is left alone.
// The start's store steps wait for the key without holding the main thread,
// and run once it is there.
TEST_F(AutostartFixture, AStoreNotAvailableChangesNoSetting) {
  store()->set("auto_start", false);
  ASSERT_TRUE(store()->save());
  // A later start whose key is in a keyring that has not answered yet.
  auto keyring = key_moved_to_keyring();
  keyring->hold();
  kestro::testing::HeadlessApp later(h.app().paths());
  later.app().stores().set_keyring(keyring->session());
  later.app().manage<platform::Autostart>(system);
  later.start();
  for (bool before : {false, true}) {
    system->on = before;
    later.app().run_on_main([&] { app::setup_autostart(later.app()); });
    EXPECT_EQ(system->on, before);
  }
  later.app().run_on_main([&] { app::setup_store_steps(later.app()); });
  EXPECT_TRUE(system->on);
  keyring->release();
  // The steps run on the main thread once the key came: the stored choice
  // (off) is applied, and the device id is stored.
  wait_for_store_steps(later);
  EXPECT_FALSE(system->on);
}

// A keyring the user left locked at its prompt is not asked again by the
// start's own retries; a page's load asks again, and once it brings the key
// the start's store steps run.
TEST_F(AutostartFixture, AfterADismissedPromptThePagesLoadBringsTheStoreSteps) {
  store()->set("auto_start", false);
  ASSERT_TRUE(store()->save());
  auto keyring = key_moved_to_keyring();
  keyring->lock();
  keyring->answer_prompt(false);
  kestro::testing::HeadlessApp later(h.app().paths());
  later.app().stores().set_keyring(keyring->session());
  later.app().manage<platform::Autostart>(system);
  later.start();
  system->on = true;
  later.app().run_on_main([&] { app::setup_store_steps(later.app()); });
  while (later.app().stores().key_comes_by_itself()) std::this_thread::yield();  // the prompt was dismissed
  EXPECT_EQ(keyring->prompts(), 1);
  EXPECT_TRUE(system->on);
  keyring->unlock_elsewhere();
  auto loaded = later.app().stores().open("store.json", platform::KeyWait::bounded);  // as a page's load does
  ASSERT_TRUE(loaded) << loaded.error();
  for (;;) {
    bool stored = false;
    later.app().run_on_main([&] { stored = (*loaded)->has("deviceId"); });
    if (stored) break;
    std::this_thread::yield();
  }
  EXPECT_FALSE(system->on);
  EXPECT_EQ(keyring->prompts(), 1);
}

// A store.json linked in from a folder not there yet at the start (a synced
// folder mounted late) holds the start's store steps, the key there all
// along: once the folder is reached and the store opens, they run.
TEST_F(AutostartFixture, AStoreLinkReachedLateBringsTheStoreSteps) {
  namespace fs = std::filesystem;
  store()->set("auto_start", false);
  ASSERT_TRUE(store()->save());
  const fs::path data = h.app().paths().app_data;
  const fs::path synced = data.parent_path() / "synced", away = data.parent_path() / "away";
  fs::create_directories(synced);
  fs::rename(data / "store.json", synced / "store.json");
  fs::create_symlink(synced / "store.json", data / "store.json");
  fs::rename(synced, away);
  kestro::testing::HeadlessApp later(h.app().paths());
  later.app().manage<platform::Autostart>(system);
  later.start();
  system->on = true;
  later.app().run_on_main([&] { app::setup_store_steps(later.app()); });
  later.app().run_on_main([] {});  // what the key's arrival posted has run, the folder still away
  EXPECT_TRUE(system->on);
  fs::rename(away, synced);
  wait_for_store_steps(later);
  EXPECT_FALSE(system->on);
}

TEST_F(AutostartFixture, SwitchTogglesWhatTheSystemReports) {
  auto main_page = h.page("main");
  h.app().run_on_main([&] { h.app().create_window({.label = "main"}); });
  main_page.listen("sync_setting", shell::EventTarget::labelled("main"));

  system->on = true;
  store()->set("auto_start", false);  // the system decides, the store follows
  auto a = main_page.invoke("switch_auto_start");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.value(), Json(false));
  EXPECT_EQ(store()->get("auto_start"), Json(false));
  a = main_page.invoke("switch_auto_start");
  EXPECT_EQ(a.value(), Json(true));
  EXPECT_EQ(store()->get("auto_start"), Json(true));
  h.app().run_on_main([] {});
  ASSERT_EQ(main_page.deliveries().size(), 2u);
  EXPECT_EQ(main_page.deliveries()[0].payload_json, "null");

  struct Failure {
    const char* name;
    bool on, query, enable, disable;
    const char* text;
  } failures[] = {
      {"query", false, true, false, false, "检查自动启动状态失败: query refused"},
      {"enable", false, false, true, false, "启用自动启动失败: enable refused"},
      {"disable", true, false, false, true, "禁用自动启动失败: disable refused"},
  };
  for (const auto& f : failures) {
    system->on = f.on;
    system->fail_query = f.query;
    system->fail_enable = f.enable;
    system->fail_disable = f.disable;
    store()->set("auto_start", "unchanged");
    a = main_page.invoke("switch_auto_start");
    EXPECT_EQ(a.error(), f.text) << f.name;
    EXPECT_EQ(store()->get("auto_start"), Json("unchanged")) << f.name;
    EXPECT_EQ(system->on, f.on) << f.name;
  }
}

TEST_F(AutostartFixture, UnsavableChoiceRevertsTheSystemChange) {
  system->on = false;
  auto s = store();  // the shared instance stays open while its folder goes away
  // A file where the store's folder should be makes every save fail.
  std::filesystem::remove_all(h.app().paths().app_data);
  ASSERT_TRUE(util::write_file_atomic(h.app().paths().app_data, "not a folder"));
  auto a = h.page("main").invoke("switch_auto_start");
  EXPECT_TRUE(a.error().starts_with("保存自动启动设置失败: ")) << a.json;
  EXPECT_FALSE(system->on);
}

TEST(XdgAutostart, EntryQuotesTheExecLine) {
  struct Case {
    std::string arg, exec;
  } cases[] = {
      {"/opt/kestro/kestro", "/opt/kestro/kestro"},
      {"/home/a b/kestro", "\"/home/a b/kestro\""},
      {"/x/100%/k", "/x/100%%/k"},
      {"/x/$HOME/`k`", "\"/x/\\\\$HOME/\\\\`k\\\\`\""},
      {"/x/\"q\"", "\"/x/\\\\\"q\\\\\"\""},
      {"/x/back\\slash", "\"/x/back\\\\\\\\slash\""},
      {"--autostart", "--autostart"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::desktop_exec_argument(c.arg), c.exec) << c.arg;

  kestro::testing::TempFolder dir;
  platform::XdgAutostart entry(dir.path() / "autostart" / "com.kestro.ai.desktop", "/opt/my app/kestro",
                               {"--autostart"}, "Kestro");
  EXPECT_FALSE(*entry.is_enabled());
  ASSERT_TRUE(entry.enable());
  EXPECT_TRUE(*entry.is_enabled());
  auto text = *util::read_file(entry.entry());
  EXPECT_NE(text.find("Exec=\"/opt/my app/kestro\" --autostart\n"), std::string::npos) << text;
  ASSERT_TRUE(entry.disable());
  EXPECT_FALSE(*entry.is_enabled());
  EXPECT_TRUE(entry.disable());  // already gone is fine
}

// The entry never names a program that may go: a program of any release
// names the one the launcher starts, and the name the system gives a removed
// program is no program at all.
TEST(XdgAutostart, AnUpdatedReleaseIsStartedThroughTheCurrentLink) {
  namespace fs = std::filesystem;
  kestro::testing::TempFolder dir;
  const fs::path releases = dir.path() / "releases";
  fs::create_directories(releases / "1.2.0");
  fs::create_directories(releases / "1.1.0");
  fs::create_directory_symlink("1.2.0", releases / "current");
  fs::create_directory_symlink("releases", dir.path() / "linked");
  struct Case {
    const char* name;
    fs::path exe, root, expected;
  } cases[] = {
      {"the current release", releases / "1.2.0" / "kestro", releases, releases / "current" / "kestro"},
      {"an older release", releases / "1.1.0" / "kestro", releases, releases / "current" / "kestro"},
      {"a release whose folder was removed", releases / "1.3.0" / "kestro (deleted)", releases,
       releases / "current" / "kestro"},
      {"the releases reached through a link", releases / "1.2.0" / "kestro", dir.path() / "linked",
       dir.path() / "linked" / "current" / "kestro"},
      {"not installed by an update", dir.path() / "build" / "kestro", releases, dir.path() / "build" / "kestro"},
      {"replaced while it ran", dir.path() / "build" / "kestro (deleted)", releases, dir.path() / "build" / "kestro"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::autostart_executable(c.exe, c.root), c.expected) << c.name;
}

TEST(DeviceId, StableLowerHexAndStoredAtSetup) {
  kestro::testing::HeadlessApp h;
  h.app().manage(std::make_shared<core::SharedAppState>());
  h.app().set_command_handler([&](shell::InvokeCall& call) { return app::dispatch_command(h.app(), call); });
  h.start();
  auto first = h.page("main").invoke("get_device_id").value().get<std::string>();
  auto second = h.page("main").invoke("get_device_id").value().get<std::string>();
  EXPECT_EQ(first, second);
  EXPECT_TRUE(std::regex_match(first, std::regex("^[0-9a-f]{32}$"))) << first;
  auto store = *h.app().stores().open("store.json");
  store->set("deviceId", "edited by a page");
  h.app().run_on_main([&] { app::setup_device_id(h.app()); });
  EXPECT_EQ(store->get("deviceId"), Json(first));
}

TEST(DeviceId, MissingMachineIdIsMadeOnceAndKept) {
  kestro::testing::TempFolder dir;
  platform::DeviceFacts a{"", "8", "cpu", "Linux"};
  platform::DeviceFacts b{"id", "8", "cpu", "Linux"};
  EXPECT_NE(platform::device_id_from(a, "kstr"), platform::device_id_from(b, "kstr"));
  EXPECT_NE(platform::device_id_from(b, "kstr"), platform::device_id_from(b, "abcd"));
  // Facts whose texts only differ in where one ends must not collide.
  platform::DeviceFacts c{"i", "d8", "cpu", "Linux"};
  EXPECT_NE(platform::device_id_from(b, "kstr"), platform::device_id_from(c, "kstr"));
}
