/*
 * Drives the office status and store commands through a headless page and checks each answer
 * against a second view of the same data: the HTTP routes, the store file or the store object
 * itself. Refused calls are followed by a read, to show that nothing changed. A server is started
 * only where a route is used; the other tests need just the command dispatcher. Cases within a
 * table share one application and run in order, so later ones rest on what earlier ones wrote.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "office_test_support.hpp"
#include "shell/store.hpp"

namespace kestro::office {
namespace {

using namespace testing;
using util::Json;

// Reads through a registry separate from the application's, so values held only in the
// application's memory don't count as saved. If the open fails, the test is marked failed and a
// null Json comes back, which matches no expected object.
Json stored_in_file(const shell::Paths& paths) {
  shell::StoreRegistry registry(paths);
  registry.set_use_keyring(false);
  auto store = registry.open("office_store.json");
  EXPECT_TRUE(store) << (store ? "" : store.error());
  return store ? (*store)->entries() : Json();
}

TEST(OfficeStatusCommands, ReadAndChangeTheSharedRecord) {
  OfficeApp office;
  ASSERT_TRUE(office.start_server());
  auto page = office.page();
  auto start = page.invoke("get_office_status");
  ASSERT_TRUE(start.ok) << start.json;
  // Compared as text up to the timestamp, which varies. This also pins the member order, which the
  // parsed comparisons below cannot see.
  EXPECT_TRUE(start.json.starts_with(R"({"state":"idle","detail":"待命","updated_at":")")) << start.json;

  struct Case {
    const char* name;
    Json args;
    std::string state, detail;
  };
  const Case cases[] = {
      {"writing", Json{{"state", "writing"}, {"detail", "正在更换办公室背景"}}, "writing", "正在更换办公室背景"},
      {"the same again still stamps the time", Json{{"state", "writing"}, {"detail", "正在更换办公室背景"}}, "writing",
       "正在更换办公室背景"},
      {"empty texts", Json{{"state", ""}, {"detail", ""}}, "", ""},
      {"extra keys ignored", Json{{"state", "idle"}, {"detail", "done"}, {"stateHolder", 1}, {"x", {1, 2}}}, "idle",
       "done"},
  };
  // Holds the previous stamp. Each case must differ from the one before it, which matters most for
  // the second case: its texts equal the first's, so only the time can show that the call took
  // effect.
  std::string stamp = start.value()["updated_at"].get<std::string>();
  for (const auto& c : cases) {
    auto set = page.invoke("set_office_status", c.args);
    ASSERT_TRUE(set.ok) << c.name << ": " << set.json;
    EXPECT_EQ(set.json, "null") << c.name;
    auto now = page.invoke("get_office_status").value();
    EXPECT_EQ(now["state"], c.state) << c.name;
    EXPECT_EQ(now["detail"], c.detail) << c.name;
    EXPECT_NE(now["updated_at"], stamp) << c.name;
    stamp = now["updated_at"].get<std::string>();
    // The route that the office view polls shows the same record.
    EXPECT_EQ(Json::parse(office.get("/status").body), now) << c.name;
  }
}

TEST(OfficeStatusCommands, BadArgumentsChangeNothing) {
  OfficeApp office;
  auto page = office.page();
  ASSERT_TRUE(page.invoke("set_office_status", Json{{"state", "war"}, {"detail", "x"}}).ok);
  // The snapshot includes `updated_at`, so a refused call that merely restamped the record would
  // be caught too. A half-applied one would show "rites" in place of "war".
  const Json before = page.invoke("get_office_status").value();
  struct Case {
    const char* name;
    Json args;
    std::string key;
  };
  // The last case has two faults and expects `state` to be named, which fixes the order in which
  // the arguments are checked.
  const Case cases[] = {
      {"detail missing", Json{{"state", "rites"}}, "detail"},
      {"detail a number", Json{{"state", "rites"}, {"detail", 5}}, "detail"},
      {"state null", Json{{"state", nullptr}, {"detail", "y"}}, "state"},
      {"state an object, detail missing too", Json{{"state", Json::object()}}, "state"},
  };
  for (const auto& c : cases) {
    auto answer = page.invoke("set_office_status", c.args);
    ASSERT_FALSE(answer.ok) << c.name;
    EXPECT_TRUE(answer.error().starts_with("invalid args `" + c.key + "` for command `set_office_status`"))
        << c.name << ": " << answer.error();
    EXPECT_EQ(page.invoke("get_office_status").value(), before) << c.name;
  }
}

TEST(OfficeStoreCommands, AnyKeyOfTheOfficeStore) {
  // Declared before the application so that it is destroyed after it; the store file must outlive
  // the application using it.
  kestro::testing::TempFolder folder;
  auto paths = kestro::testing::temp_paths(folder.path());
  OfficeApp office(paths);
  auto page = office.page();
  struct Step {
    const char* name;
    const char* command;
    Json args;
    bool ok;
    std::string answer;  // the result's JSON text, or the start of the error
  };
  // A key never set and a key holding null give the same answer here. Only the file comparison at
  // the end tells them apart, by its "nope":null entry.
  const Step steps[] = {
      {"a key never set", "get_office_store", Json{{"key", "nope"}}, true, "null"},
      {"null is stored as null", "set_office_store", Json{{"key", "nope"}, {"value", nullptr}}, true, "null"},
      {"and read back as null", "get_office_store", Json{{"key", "nope"}}, true, "null"},
      {"an object", "set_office_store", Json{{"key", "view"}, {"value", Json::parse(R"({"b":1,"a":{"d":2,"c":3}})")}},
       true, "null"},
      {"members come back in byte order", "get_office_store", Json{{"key", "view"}}, true, R"({"a":{"c":3,"d":2},"b":1})"},
      {"the empty key", "set_office_store", Json{{"key", ""}, {"value", "empty"}}, true, "null"},
      {"read back", "get_office_store", Json{{"key", ""}}, true, R"("empty")"},
      {"value missing", "set_office_store", Json{{"key", "view"}}, false, "invalid args `value` for command `set_office_store`"},
      {"the value stays", "get_office_store", Json{{"key", "view"}}, true, R"({"a":{"c":3,"d":2},"b":1})"},
      {"key not a text", "get_office_store", Json{{"key", 1}}, false, "invalid args `key` for command `get_office_store`"},
      {"key missing", "set_office_store", Json{{"value", 1}}, false, "invalid args `key` for command `set_office_store`"},
  };
  for (const auto& s : steps) {
    auto answer = page.invoke(s.command, s.args);
    EXPECT_EQ(answer.ok, s.ok) << s.name << ": " << answer.json;
    if (s.ok) {
      EXPECT_EQ(answer.json, s.answer) << s.name;
    } else {
      EXPECT_TRUE(answer.error().starts_with(s.answer)) << s.name << ": " << answer.error();
    }
  }
  EXPECT_EQ(stored_in_file(paths), Json::parse(R"({"":"empty","nope":null,"view":{"a":{"c":3,"d":2},"b":1}})"));
}

TEST(OfficeStoreCommands, SeesTheServersListsAfterAPost) {
  OfficeApp office;
  ASSERT_TRUE(office.start_server());
  // Posted with `who` first, the entry is read back with `what` first, because members are ordered
  // by bytes: "wha" sorts before "who".
  ASSERT_EQ(office.post("/api/dynamics", R"([{"who":"兵部","what":"出征"}])").status, 200);
  auto answer = office.page().invoke("get_office_store", Json{{"key", "governance_dynamics"}});
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, R"([{"what":"出征","who":"兵部"}])");
}

// The store's own error text comes through unchanged; a value whose save
// failed stays readable and reaches the file with the next save.
TEST(OfficeStoreCommands, StoreFailuresPassTheStoresText) {
  kestro::testing::TempFolder folder;
  auto paths = kestro::testing::temp_paths(folder.path());
  const auto file = paths.app_data / "office_store.json";
  {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // command opens the store.
    std::ofstream(file) << "this is not a store";
    OfficeApp office(paths);
    auto opened = office.page().invoke("get_office_store", Json{{"key", "k"}});
    ASSERT_FALSE(opened.ok);
    EXPECT_TRUE(opened.error().starts_with("failed to load " + file.string())) << opened.error();
  }
  std::filesystem::remove(file);
  OfficeApp office(paths);
  auto page = office.page();
  ASSERT_TRUE(page.invoke("set_office_store", Json{{"key", "k"}, {"value", 1}}).ok);
  // A directory now takes the file's place. Removing write permission instead would not stop a
  // save made by root.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "blocker");  // the rename onto it fails, for every user

  auto failed = page.invoke("set_office_store", Json{{"key", "k"}, {"value", 2}});
  ASSERT_FALSE(failed.ok);
  // Opened through the application's own registry, then saved against the same obstacle, this
  // yields the expected error text without spelling out the system's message.
  auto store = office.app().stores().open("office_store.json");
  ASSERT_TRUE(store);
  auto direct = (*store)->save();
  ASSERT_FALSE(direct);
  EXPECT_EQ(failed.error(), direct.error());
  // The failed save does not roll the value back to 1.
  EXPECT_EQ(page.invoke("get_office_store", Json{{"key", "k"}}).json, "2");

  // The directory has a child, so a plain remove would fail. Setting `other` then writes `k` as 2
  // as well, since a save covers all entries and not just the changed key.
  std::filesystem::remove_all(file);
  ASSERT_TRUE(page.invoke("set_office_store", Json{{"key", "other"}, {"value", true}}).ok);
  EXPECT_EQ(stored_in_file(paths), (Json{{"k", 2}, {"other", true}}));
}

}  // namespace
}  // namespace kestro::office
