#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "facilities_harness.hpp"
#include "fakes/fake_keyring.hpp"
#include "shell/store.hpp"
#include "support/headless_app.hpp"
#include "support/log_capture.hpp"
#include "util/file_io.hpp"

using namespace kestro;
using kestro::testing::FakeKeyring;
using util::Json;
namespace fs = std::filesystem;

namespace {

using Mode = FakeKeyring::Mode;

constexpr std::string_view not_yet = "the store is not available yet: ";
const platform::KeyringTimings short_wait{.wait = std::chrono::milliseconds(20), .retry_pause = std::chrono::milliseconds(1)};
const platform::KeyringTimings long_wait{.wait = std::chrono::seconds(60), .retry_pause = std::chrono::milliseconds(1)};

// store.json sealed with the key the keyring keeps, and no key file: a start
// that had the keyring.
void seal_with_keyring(const shell::Paths& paths, const std::shared_ptr<FakeKeyring>& keyring) {
  shell::StoreRegistry first(paths);
  first.set_keyring(keyring->session());
  first.set_keyring_timings(long_wait);
  auto store = first.open("store.json", platform::KeyWait::bounded);
  ASSERT_TRUE(store) << store.error();
  (*store)->set("apiKey", "sk-kept");
  ASSERT_TRUE((*store)->save());
  ASSERT_TRUE(keyring->kept());
  ASSERT_FALSE(fs::exists(paths.app_config / "store.key"));
}

// The harness's application at a later start of the one that sealed its
// store: its stores ask `keyring`, and wait for it as `timings` say.
void use_sealed_store(kestro::shell::testing::FacilityHarness& h, const std::shared_ptr<FakeKeyring>& keyring,
                      const platform::KeyringTimings& timings) {
  seal_with_keyring(h.paths(), keyring);
  h.app().stores().set_keyring(keyring->session());
  h.app().stores().set_keyring_timings(timings);
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct Fault {
  const char* name;
  std::function<void(FakeKeyring&)> fail, recover;
  bool answers = true;  // the request made while it fails ends
};

const Fault faults[] = {
    {"a keyring that cannot be asked", [](FakeKeyring& k) { k.set_mode(Mode::unavailable); },
     [](FakeKeyring& k) { k.set_mode(Mode::working); }},
    {"no secret service (yet)", [](FakeKeyring& k) { k.set_mode(Mode::absent); },
     [](FakeKeyring& k) { k.set_mode(Mode::working); }},
    {"a keyring that does not answer", [](FakeKeyring& k) { k.hold(); }, [](FakeKeyring& k) { k.release(); }, false},
    {"a locked keyring whose prompt was dismissed",
     [](FakeKeyring& k) {
       k.lock();
       k.answer_prompt(false);
     },
     [](FakeKeyring& k) { k.unlock_elsewhere(); }},
};

}  // namespace

// The keyring is there but cannot give its key at this start (its daemon is
// still starting, it hangs, it stays locked): the sealed store is neither
// replaced by a fresh one nor moved aside, no key file is made (it would be
// read first at every later start), every open is told so at once, and the
// store opens once the keyring answers.
TEST(StoreKeyring, ASealedStoreWaitsForItsKeyring) {
  // A store linked in from another folder (a synced one) is judged on the
  // file the link names.
  for (bool linked : {false, true})
    for (const auto& f : faults) {
      const std::string name = std::string(f.name) + (linked ? ", store.json a link" : "");
      kestro::testing::TempFolder folder;
      const shell::Paths paths = kestro::testing::temp_paths(folder.path());
      auto keyring = std::make_shared<FakeKeyring>();
      seal_with_keyring(paths, keyring);
      const std::string key = *keyring->kept();
      const fs::path file = paths.app_data / "store.json";
      const std::string sealed = *util::read_file(file);
      if (linked) {
        fs::create_directories(folder.path() / "synced");
        fs::rename(file, folder.path() / "synced/store.json");
        fs::create_symlink(folder.path() / "synced/store.json", file);
      }

      shell::StoreRegistry registry(paths);
      registry.set_keyring(keyring->session());
      registry.set_keyring_timings(short_wait);
      f.fail(*keyring);
      for (const char* opened : {"store.json", "store.json", "office_store.json"}) {
        auto store = registry.open(opened);
        ASSERT_FALSE(store) << name << ": " << opened << " opened";
        EXPECT_TRUE(store.error().starts_with(not_yet)) << name << ": " << store.error();
      }
      // What that request comes to, where it ends, changes nothing.
      while (f.answers && registry.asking_keyring()) std::this_thread::yield();
      EXPECT_FALSE(registry.open("store.json")) << name;
      EXPECT_EQ(*util::read_file(file), sealed) << name;
      EXPECT_EQ(fs::is_symlink(file), linked) << name;
      EXPECT_EQ(names_in(paths.app_data), std::vector<std::string>{"store.json"}) << name;
      EXPECT_FALSE(fs::exists(paths.app_config / "store.key")) << name;

      f.recover(*keyring);
      registry.set_keyring_timings(long_wait);
      auto store = registry.open("store.json", platform::KeyWait::bounded);
      ASSERT_TRUE(store) << name << ": " << store.error();
      EXPECT_EQ((*store)->get("apiKey"), Json("sk-kept")) << name;
      EXPECT_EQ(keyring->kept(), key) << name;
    }
}

// The pages learn why their store does not open, and open it at a later try.
TEST(StoreKeyring, PagesAreToldTheStoreIsNotAvailableYet) {
  auto keyring = std::make_shared<FakeKeyring>();
  kestro::shell::testing::FacilityHarness h;
  use_sealed_store(h, keyring, short_wait);
  keyring->set_mode(Mode::unavailable);
  auto page = h.page("main");
  const Json args = {{"path", "store.json"}, {"options", Json::object()}};
  kestro::testing::LogCapture log;
  auto refused = page.invoke("plugin:store|load", args);
  ASSERT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find(std::string(not_yet)), std::string::npos) << refused.json;
  // A key on its way is a state, logged once as one, not an error.
  EXPECT_EQ(log.lines("the store waits for its key: ").size(), 1u) << log.all();
  for (const auto& r : log.records()) EXPECT_NE(r.level, spdlog::level::err) << r.text;

  keyring->set_mode(Mode::working);
  h.app().stores().set_keyring_timings(long_wait);
  auto loaded = page.invoke("plugin:store|load", args);
  ASSERT_TRUE(loaded.ok) << loaded.json;
  EXPECT_EQ(page.invoke("plugin:store|get", {{"rid", loaded.value()}, {"key", "apiKey"}}).value(), Json::array({"sk-kept", true}));
}

// A secret service that nobody provides may only not have started yet: the
// sealed store waits for it however long that takes. A keyring that answers,
// unlocked, that it holds no key has lost it for good (an item removed, a
// keyring reset): the store is set aside and the pages are told so in plain
// words, a new key goes into the keyring, and the application goes on.
TEST(StoreKeyring, OnlyAKeyTheKeyringLostGivesANewStore) {
  kestro::testing::TempFolder folder;
  const shell::Paths paths = kestro::testing::temp_paths(folder.path());
  auto keyring = std::make_shared<FakeKeyring>();
  seal_with_keyring(paths, keyring);
  const std::string old_key = *keyring->kept();
  keyring->set_mode(Mode::absent);
  shell::StoreRegistry registry(paths);
  registry.set_keyring(keyring->session());
  registry.set_keyring_timings(short_wait);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto waiting = registry.open("store.json", platform::KeyWait::bounded);
    ASSERT_FALSE(waiting);
    EXPECT_TRUE(waiting.error().starts_with(not_yet)) << waiting.error();
  }
  EXPECT_EQ(names_in(paths.app_data), std::vector<std::string>{"store.json"});
  EXPECT_FALSE(fs::exists(paths.app_config / "store.key"));

  keyring->set_mode(Mode::working);
  keyring->keep(std::nullopt);  // the item was removed
  registry.set_keyring_timings(long_wait);
  auto first = registry.open("store.json", platform::KeyWait::bounded);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().find("the key it was sealed with is no longer in the keyring"), std::string::npos)
      << first.error();
  EXPECT_NE(first.error().find("kept as store.json.corrupt-"), std::string::npos) << first.error();
  auto next = registry.open("store.json");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ((*next)->get("apiKey"), std::nullopt);
  (*next)->set("userId", "u-1");
  ASSERT_TRUE((*next)->save());
  EXPECT_FALSE(fs::exists(paths.app_config / "store.key"));
  ASSERT_TRUE(keyring->kept());
  EXPECT_NE(*keyring->kept(), old_key);
}

// While a page's load waits for the keyring, the application's own store
// calls (the close handler, the tray, start-up: all on the main thread) are
// told at once that the store is not there yet: no lock of the registry is
// held across the keyring's call.
TEST(StoreKeyring, APageWaitingForTheKeyringHoldsNoOtherCaller) {
  auto keyring = std::make_shared<FakeKeyring>();
  kestro::shell::testing::FacilityHarness h;
  use_sealed_store(h, keyring, long_wait);
  const int calls = keyring->lookups() + keyring->stores();
  keyring->hold();
  auto page = h.page("main");
  auto loading = page.invoke_async("plugin:store|load", {{"path", "store.json"}, {"options", Json::object()}});
  keyring->wait_for_calls(calls + 1);
  for (const char* name : {"store.json", "office_store.json"}) {
    auto store = h.app().stores().open(name);
    ASSERT_FALSE(store) << name;
    EXPECT_TRUE(store.error().starts_with(not_yet)) << store.error();
  }
  EXPECT_EQ(loading.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  keyring->release();
  auto loaded = loading.get();
  ASSERT_TRUE(loaded.ok) << loaded.json;
  EXPECT_TRUE(h.app().stores().open("store.json"));
}

// A keyring that hangs holds the store's opening, never the main thread: the
// page's other calls are answered meanwhile, and the store opens once the
// keyring answers.
TEST(StoreKeyring, AHangingKeyringLeavesTheMainThreadFree) {
  auto keyring = std::make_shared<FakeKeyring>();
  kestro::shell::testing::FacilityHarness h;
  use_sealed_store(h, keyring, long_wait);
  keyring->hold();
  auto page = h.page("main");
  auto loading = page.invoke_async("plugin:store|load", {{"path", "store.json"}, {"options", Json::object()}});
  // Answered on the main thread while the keyring still has the load.
  auto other = page.invoke("plugin:store|get_store", {{"path", "other.json"}});
  EXPECT_TRUE(other.ok) << other.json;
  EXPECT_EQ(loading.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  keyring->release();
  auto loaded = loading.get();
  ASSERT_TRUE(loaded.ok) << loaded.json;
  EXPECT_EQ(page.invoke("plugin:store|get", {{"rid", loaded.value()}, {"key", "apiKey"}}).value(), Json::array({"sk-kept", true}));
}
