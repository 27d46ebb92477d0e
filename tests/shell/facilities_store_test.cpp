/*
 * Runs the store commands a page can invoke, together with the application's own core::store_get
 * and core::store_set, against store files in the data folder. A typical test builds a
 * FacilityHarness, opens a page, calls load for a numeric resource id and passes that id as rid in
 * the commands that follow. Results are observed from three sides: the answers given to pages, the
 * application's reads, and the file itself through on_disk or a second StoreRegistry. Tests that
 * must decide when the file changes load with autoSave false, so a timed save cannot slip in
 * between two steps.
 */
#include <gtest/gtest.h>

#include "core/store_access.hpp"
#include "facilities_harness.hpp"
#include "support/headless_app.hpp"
#include "support/log_capture.hpp"
#include "support/scarcity.hpp"
#include "support/test_env.hpp"

namespace kestro::shell::testing {
namespace {

// The path is fixed, so two pages that go through load name the same file and differ only in their
// options.
Json load_args(Json options = Json::object()) { return {{"path", "store.json"}, {"options", std::move(options)}}; }

// Returns the resource id for later rid arguments. ASSERT cannot be used in a function that
// returns a value, so a failed load is recorded by EXPECT and the caller goes on with 0.
std::uint32_t load(TestPage& page, Json options = Json::object()) {
  auto r = page.invoke("plugin:store|load", load_args(std::move(options)));
  EXPECT_TRUE(r.ok) << r.json;
  return r.ok ? r.value().get<std::uint32_t>() : 0;
}

TEST(StoreFacility, PagesAndApplicationShareOneInstance) {
  FacilityHarness h;
  auto main_page = h.page("main");
  auto home_page = h.page("home_panel");
  // Both handles switch automatic saving off. Otherwise a timed save could create the file before
  // the check below that none exists.
  auto main_rid = load(main_page, {{"autoSave", false}});
  auto home_rid = load(home_page, {{"autoSave", false}});

  ASSERT_TRUE(main_page.invoke("plugin:store|set", {{"rid", main_rid}, {"key", "token"}, {"value", "t-1"}}).ok);
  // get answers a pair, the value and whether the key was found. A missing key gives [null,
  // false], so it can be told apart from a key that holds null.
  EXPECT_EQ(home_page.invoke("plugin:store|get", {{"rid", home_rid}, {"key", "token"}}).value(), Json::array({"t-1", true}));

  // The application's own access, before anything was saved.
  auto seen = core::store_get(h.app(), "token", Json("absent"));
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, Json("t-1"));
  // With no file on disk, the value read above can only have come through memory, which is what
  // sharing one instance means.
  EXPECT_FALSE(fs::exists(h.paths().app_data / "store.json")) << "nothing should have saved yet";

  ASSERT_TRUE(core::store_set(h.app(), "deviceId", Json("abc")));
  EXPECT_EQ(main_page.invoke("plugin:store|get", {{"rid", main_rid}, {"key", "deviceId"}}).value(),
            Json::array({"abc", true}));

  ASSERT_TRUE(home_page.invoke("plugin:store|delete", {{"rid", home_rid}, {"key", "token"}}).value().get<bool>());
  // The key was deleted through the home page's handle, yet both the application and the main page
  // must stop seeing it. The application then gets the fallback it passed in.
  EXPECT_EQ(*core::store_get(h.app(), "token", Json("absent")), Json("absent"));
  EXPECT_EQ(main_page.invoke("plugin:store|get", {{"rid", main_rid}, {"key", "token"}}).value(),
            Json::array({nullptr, false}));
}

TEST(StoreFacility, ValuesHandedOutAreCopies) {
  FacilityHarness h;
  auto page = h.page("main");
  auto rid = load(page);
  ASSERT_TRUE(page.invoke("plugin:store|set", {{"rid", rid}, {"key", "securityItems"}, {"value", {{"a", 1}}}}).ok);

  auto value = *core::store_get(h.app(), "securityItems", nullptr);
  // One existing member is changed and one is added, so both a shared value and a shared container
  // would show up in the reads below.
  value["a"] = 2;
  value["b"] = true;
  EXPECT_EQ(page.invoke("plugin:store|get", {{"rid", rid}, {"key", "securityItems"}}).value(),
            Json::array({{{"a", 1}}, true}));
  EXPECT_EQ(*core::store_get(h.app(), "securityItems", nullptr), Json({{"a", 1}}));
}

TEST(StoreFacility, AutoSaveWritesTheFileAfterChanges) {
  struct Case {
    const char* name;
    Json options;
  };
  // An absent option, true and a number must all end in a save. Only the number sets the delay
  // itself, here 5 ms.
  const Case cases[] = {
      {"absent: the default delay", Json::object()},
      {"true: the default delay", {{"autoSave", true}}},
      {"a number of milliseconds", {{"autoSave", 5}}},
  };
  for (const auto& c : cases) {
    FacilityHarness h;
    auto page = h.page("main");
    auto rid = load(page, c.options);
    // Twenty quick changes leave n at 19. A save may catch an earlier value, say 7, but the
    // changes after it must then lead to another save.
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(page.invoke("plugin:store|set", {{"rid", rid}, {"key", "n"}, {"value", i}}).ok) << c.name;
    // The save runs on its own after a delay, so the file is polled instead of being read once.
    EXPECT_TRUE(eventually([&] { return h.on_disk("store.json", "n") == Json(19); }))
        << c.name << ": the last value never reached the file";
  }
}

TEST(StoreFacility, UnsavedChangesAreWrittenOnExit) {
  FacilityHarness h;
  auto page = h.page("main");
  auto rid = load(page, {{"autoSave", false}});
  ASSERT_TRUE(page.invoke("plugin:store|set", {{"rid", rid}, {"key", "userId"}, {"value", "u-7"}}).ok);
  // nullopt means the value is not on disk yet. Without this check the test would also pass if set
  // had written the file straight away.
  EXPECT_EQ(h.on_disk("store.json", "userId"), std::nullopt);
  // Stopping is the step that writes the pending change, so the second read has to come after it.
  h.stop();
  EXPECT_EQ(h.on_disk("store.json", "userId"), Json("u-7"));
}

TEST(StoreFacility, SaveAndReloadGoThroughTheFile) {
  FacilityHarness h;
  auto page = h.page("main");
  auto rid = load(page, {{"autoSave", false}});
  ASSERT_TRUE(page.invoke("plugin:store|set", {{"rid", rid}, {"key", "k"}, {"value", 1}}).ok);
  auto saved = page.invoke("plugin:store|save", {{"rid", rid}});
  ASSERT_TRUE(saved.ok) << saved.json;
  EXPECT_EQ(h.on_disk("store.json", "k"), Json(1));

  {  // another writer of the file
    // A second registry over the same folder stands for another process. It holds its own copy of
    // the store, so the page's store still has 1 in memory after this block writes 2.
    StoreRegistry other(h.paths());
    other.set_use_keyring(false);
    auto store = *other.open("store.json");
    store->set("k", 2);
    ASSERT_TRUE(store->save());
  }
  // Reload replaces the value in memory with the one in the file. The application sees 2 as well,
  // because it shares the store that the page reloaded.
  ASSERT_TRUE(page.invoke("plugin:store|reload", {{"rid", rid}}).ok);
  EXPECT_EQ(page.invoke("plugin:store|get", {{"rid", rid}, {"key", "k"}}).value(), Json::array({2, true}));
  EXPECT_EQ(*core::store_get(h.app(), "k", nullptr), Json(2));
}

TEST(StoreFacility, DefaultsBelongToTheHandleAndNeverToTheFile) {
  FacilityHarness h;
  auto page = h.page("main");
  // theme is given a default and then overwritten, while auto_start has a default alone. The two
  // keys thus show both how a stored value wins and how a default fills a gap.
  auto rid = load(page, {{"defaults", {{"theme", "dark"}, {"auto_start", true}}}, {"autoSave", false}});
  ASSERT_TRUE(page.invoke("plugin:store|set", {{"rid", rid}, {"key", "theme"}, {"value", "light"}}).ok);

  // A default counts as found, so the second element is true although auto_start was never set.
  EXPECT_EQ(page.invoke("plugin:store|get", {{"rid", rid}, {"key", "auto_start"}}).value(), Json::array({true, true}));
  // The listing merges both sources in key order: auto_start comes from the defaults and theme
  // from the store, where light hides dark. The length is 2, as theme is counted once.
  EXPECT_EQ(page.invoke("plugin:store|entries", {{"rid", rid}}).value(),
            Json::parse(R"([["auto_start",true],["theme","light"]])"));
  EXPECT_EQ(page.invoke("plugin:store|length", {{"rid", rid}}).value(), Json(2));
  // The application has no handle with defaults, so it gets its own fallback for a key that exists
  // only in the page's defaults.
  EXPECT_EQ(*core::store_get(h.app(), "auto_start", "absent"), Json("absent"));

  // Reset drops the stored light, and theme falls back to the default dark. Both keys are still
  // listed.
  ASSERT_TRUE(page.invoke("plugin:store|reset", {{"rid", rid}}).ok);
  EXPECT_EQ(page.invoke("plugin:store|keys", {{"rid", rid}}).value(), Json::parse(R"(["auto_start","theme"])"));
  EXPECT_EQ(page.invoke("plugin:store|values", {{"rid", rid}}).value(), Json::parse(R"([true,"dark"])"));
}

TEST(StoreFacility, ResourceIdsBelongToTheirPage) {
  FacilityHarness h;
  auto main_page = h.page("main");
  auto other = h.page("update_window");
  auto rid = load(main_page);

  // The id is valid for the page that loaded the store. The same number from another page must be
  // refused as if it did not exist.
  auto r = other.invoke("plugin:store|get", {{"rid", rid}, {"key", "token"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error(), "resource id " + std::to_string(rid) + " is invalid");

  // get_store looks up a handle the calling page already holds and opens nothing: the loader gets
  // its id back, and the other page gets null.
  EXPECT_EQ(main_page.invoke("plugin:store|get_store", {{"path", "store.json"}}).value(), Json(rid));
  EXPECT_EQ(other.invoke("plugin:store|get_store", {{"path", "store.json"}}).value(), Json(nullptr));
}

// The data folder as the environment spells it: "." and ".." parts, a
// trailing separator. The pages and the application must still meet in one
// store, and a save by either side must keep the other's keys.
TEST(StoreFacility, EverySpellingOfTheDataFolderGivesOneStore) {
  // data_home is appended to the test root as plain text. For the last case, root/./x/./../share/.
  // must come out as root/share, and sub/../store.json as store.json.
  struct Case {
    const char* name;
    const char* data_home;  // below the test root
    const char* page_path;
  } cases[] = {
      {"dot part", "./share", "store.json"},
      {"dot-dot part", "other/../share", "store.json"},
      {"trailing separator", "share/", "./store.json"},
      {"all at once", "./x/./../share/.", "sub/../store.json"},
  };
  for (const auto& c : cases) {
    TempTree tree;
    // The variables must be in place before Paths::from_environment reads them, and they stay set
    // for the rest of this round.
    kestro::testing::ScopedEnv home("HOME", (tree.root() / "home").string());
    kestro::testing::ScopedEnv data("XDG_DATA_HOME", tree.root().string() + "/" + c.data_home);
    kestro::testing::ScopedEnv config("XDG_CONFIG_HOME", (tree.root() / "config").string());
    auto paths = Paths::from_environment("com.kestro.ai");
    ASSERT_TRUE(paths) << c.name;
    // Paths compare part by part, so a leftover dot or dot-dot part would make this fail even if
    // it led to the same folder.
    EXPECT_EQ(paths->app_data, tree.root() / "share" / "com.kestro.ai") << c.name;

    // The app is built by hand here because its paths come from the environment. The access check
    // and the facilities therefore have to be set up before start.
    kestro::testing::HeadlessApp h(*paths);
    h.app().set_access_check(
        [](const std::string&, const std::string&, const std::string&) { return std::optional(GrantedScopes{}); });
    facilities::register_facilities(h.app());
    h.start();
    auto page = h.page("main");
    auto loaded = page.invoke("plugin:store|load", {{"path", c.page_path}, {"options", {{"autoSave", false}}}});
    ASSERT_TRUE(loaded.ok) << c.name << ": " << loaded.json;
    const Json rid = loaded.value();

    ASSERT_TRUE(page.invoke("plugin:store|set", {{"rid", rid}, {"key", "token"}, {"value", "t-1"}}).ok) << c.name;
    ASSERT_TRUE(core::store_set(h.app(), "deviceId", Json("abc"))) << c.name;
    EXPECT_EQ(*core::store_get(h.app(), "token", Json("absent")), Json("t-1")) << c.name;
    EXPECT_EQ(page.invoke("plugin:store|get", {{"rid", rid}, {"key", "deviceId"}}).value(), Json::array({"abc", true}))
        << c.name;
    // The page saves, yet the application's deviceId must be in the file too. With two stores
    // behind two spellings, this save would write token alone.
    ASSERT_TRUE(page.invoke("plugin:store|save", {{"rid", rid}}).ok) << c.name;
    h.stop();

    // Opened after stop, so any write made at exit is finished and the keys are read from the
    // file, not from the app's memory.
    StoreRegistry later(*paths);
    later.set_use_keyring(false);
    auto on_disk = later.open("store.json");
    ASSERT_TRUE(on_disk) << c.name << ": " << on_disk.error();
    EXPECT_EQ((*on_disk)->get("token"), Json("t-1")) << c.name;
    EXPECT_EQ((*on_disk)->get("deviceId"), Json("abc")) << c.name;
  }
}

TEST(StoreFacility, StoreFilesStayInTheDataFolder) {
  // These paths climb out, start at the file system root, or name the folder instead of a file.
  // sub/../../outside.json goes down one level and up two, which ends one level above the data
  // folder.
  const char* refused[] = {"../outside.json", "/tmp/planted.json", "sub/../../outside.json", "", "."};
  FacilityHarness h;
  auto page = h.page("main");
  for (const char* path : refused) {
    auto r = page.invoke("plugin:store|load", {{"path", path}});
    EXPECT_FALSE(r.ok) << path;
    EXPECT_EQ(r.error(), std::string("store path must name a file inside the application data folder: ") + path);
  }
  // A subfolder is allowed, and the file need not exist yet: nothing in this test creates
  // sub/inner.json before the load.
  auto nested = page.invoke("plugin:store|load", {{"path", "sub/inner.json"}});
  EXPECT_TRUE(nested.ok) << nested.json;
}

// The texts of the default logger's records while it lives.
class LogLines {
 public:
  // Counts records, not occurrences: a record that holds the text twice adds 1.
  int count(std::string_view part) const {
    int n = 0;
    for (const auto& r : capture_.records()) n += r.text.find(part) != std::string::npos;
    return n;
  }

 private:
  kestro::testing::LogCapture capture_;
};

// A page's change that an automatic save could not write (a full disk, a
// disk gone read-only) is owed to the file: it is tried again, with no
// further change, until it lands, so a kill after the disk recovers loses
// nothing the page was told was set. The failure is logged once.
TEST(StoreFacility, AFailedAutoSaveIsTriedAgainUntilItLands) {
  kestro::testing::SmallTmpfs disk;
  if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
  for (const auto& c : kestro::testing::refusals_of(disk)) {
    // Declared before the harness and so destroyed after it, which keeps the capture running while
    // the app shuts down. A new one per case starts the counts at zero.
    LogLines log;
    // Every case works in a folder of its own name, so a file written by an earlier case cannot
    // satisfy the check.
    FacilityHarness h({}, disk.root() / c.name);
    // Waits between 1 and 20 ms keep the test short and let several tries fail before the disk
    // recovers.
    h.app().stores().set_save_retry({.first = std::chrono::milliseconds(1), .longest = std::chrono::milliseconds(20)});
    auto page = h.page("main");
    auto rid = load(page, {{"autoSave", 1}});
    // The disk refuses before the change is made, so the first automatic save fails. The set
    // itself still answers ok, because the save comes later.
    c.refuse();
    ASSERT_TRUE(page.invoke("plugin:store|set", {{"rid", rid}, {"key", "apiKey"}, {"value", "sk-1"}}).ok) << c.name;
    // Waiting for the failure comes first. If the disk recovered earlier, the first save could
    // succeed and no retry would be tested.
    ASSERT_TRUE(eventually([&] { return log.count("failed to save") > 0; })) << c.name << ": no save failed";
    c.recover();
    EXPECT_TRUE(eventually([&] { return h.on_disk("store.json", "apiKey") == Json("sk-1"); }))
        << c.name << ": the owed change never reached the file";
    EXPECT_TRUE(eventually([&] { return log.count("failed tries") == 1; })) << c.name;
    // Checked last, when the retries are over: however many tries failed in between, the failure
    // must have been logged a single time.
    EXPECT_EQ(log.count("failed to save"), 1) << c.name;
  }
}

}  // namespace
}  // namespace kestro::shell::testing
