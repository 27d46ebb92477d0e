/*
 * Checks the store registry and its stores against real files in a temporary folder. Most cases
 * follow one path: open `store.json` through a registry, change or save it, then open it again
 * through a second registry so that the answer has to come from disk. Around that path lie the
 * failures: unreadable content, racing saves, a killed process and a link whose target is missing.
 * Each test builds its own folder and registry, so no state passes between them.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "shell/store.hpp"
#include "support/headless_app.hpp"
#include "util/file_io.hpp"

using namespace kestro;
using kestro::testing::TempFolder;
using kestro::testing::temp_paths;
using util::Json;
namespace fs = std::filesystem;

namespace {

// Members are initialised in declaration order, and the order matters: `paths` needs `folder`, and
// `fresh()` reads `paths`. Destruction runs backwards, so the registry goes before its folder is
// removed.
struct StoreFixture : ::testing::Test {
  TempFolder folder;
  shell::Paths paths = temp_paths(folder.path());
  std::unique_ptr<shell::StoreRegistry> registry = fresh();

  // A new registry shares no open store with `registry`, which makes it stand in for a restart of
  // the application. The keyring is turned off before any store is opened.
  std::unique_ptr<shell::StoreRegistry> fresh() {
    auto r = std::make_unique<shell::StoreRegistry>(paths);
    r->set_use_keyring(false);
    return r;
  }
  fs::path file() const { return paths.app_data / "store.json"; }
};

}  // namespace

TEST_F(StoreFixture, OneSharedInstancePerFile) {
  auto a = registry->open("store.json");
  auto b = registry->open(file().string());
  ASSERT_TRUE(a && b);
  // `a->get()` is the smart pointer's raw address, so this compares identity; `(*a)->get(key)` is
  // the store's own lookup.
  EXPECT_EQ(a->get(), b->get());
  (*a)->set("deviceId", "abc");
  EXPECT_EQ((*b)->get("deviceId"), Json("abc"));
}

TEST_F(StoreFixture, SpellingsOfOneFileShareItsInstance) {
  auto first = registry->open("store.json");
  ASSERT_TRUE(first) << first.error();
  const std::string data = paths.app_data.string();
  // No folder named `sub` is created, so `sub/../store.json` has to resolve without it. The
  // `/../data/` spelling relies on `temp_paths` naming the folder `data`.
  for (const std::string& name : {std::string("./store.json"), std::string("sub/../store.json"),
                                  data + "/./store.json", data + "/../data/store.json", data + "//store.json"}) {
    auto again = registry->open(name);
    ASSERT_TRUE(again) << name << ": " << again.error();
    EXPECT_EQ(again->get(), first->get()) << name;
    EXPECT_EQ((*again)->file(), file()) << name;
  }
}

TEST_F(StoreFixture, NullIsAValueAbsentIsNot) {
  auto s = *registry->open("store.json");
  s->set("update_info", nullptr);
  // The outer optional tells whether the key exists and the inner value may still be null, so both
  // are checked.
  ASSERT_TRUE(s->get("update_info").has_value());
  EXPECT_TRUE(s->get("update_info")->is_null());
  EXPECT_FALSE(s->get("isActiveClose").has_value());
}

TEST_F(StoreFixture, SavedFileIsProtectedAndReadsBack) {
  auto s = *registry->open("store.json");
  s->set("apiKey", "sk-secret-value");
  ASSERT_TRUE(s->save());
  auto bytes = *util::read_file(file());
  EXPECT_TRUE(bytes.starts_with(shell::sealed_store_magic));
  EXPECT_EQ(bytes.find("sk-secret-value"), std::string::npos);

  // The first registry still has the value in memory; only a second one proves that the file can
  // be read back.
  auto again = fresh();
  EXPECT_EQ((*again->open("store.json"))->get("apiKey"), Json("sk-secret-value"));
}

TEST_F(StoreFixture, PlainFileIsReadThenSavedProtected) {
  fs::create_directories(paths.app_data);
  ASSERT_TRUE(util::write_file_atomic(file(), R"({"userId":"u1","auto_start":false})"));
  auto s = *registry->open("store.json");
  EXPECT_EQ(s->get("userId"), Json("u1"));
  ASSERT_TRUE(s->save());
  EXPECT_TRUE(util::read_file(file())->starts_with(shell::sealed_store_magic));
  // `auto_start` was never touched after loading, so this shows that saving carries over untouched
  // keys. A stored false also differs from an absent key.
  EXPECT_EQ((*fresh()->open("store.json"))->get("auto_start"), Json(false));
}

TEST_F(StoreFixture, UnreadableFilesAreKeptAsideNeverOverwritten) {
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"not json", "{not json"},
      {"json but not an object", "[1,2]"},
      {"bom", "\xEF\xBB\xBF{}"},
      // Read, it would overflow the stack at the next save.
      {"nested far too deep", "{\"k\":" + std::string(100000, '[') + std::string(100000, ']') + "}"},
      {"sealed with another key", std::string(shell::sealed_store_magic) + std::string(40, 'x')},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so that the count of kept files below covers this case alone.
    fs::remove_all(paths.app_data);
    fs::create_directories(paths.app_data);
    ASSERT_TRUE(util::write_file_atomic(file(), c.content));
    auto reg = fresh();
    auto first = reg->open("store.json");
    ASSERT_FALSE(first) << c.name;
    EXPECT_NE(first.error().find("kept as store.json.corrupt-"), std::string::npos) << first.error();
    // The unreadable bytes are kept aside, whole.
    int kept = 0;
    for (const auto& e : fs::directory_iterator(paths.app_data))
      if (e.path().filename().string().starts_with("store.json.corrupt-")) {
        ++kept;
        EXPECT_EQ(*util::read_file(e.path()), c.content) << c.name;
      }
    EXPECT_EQ(kept, 1) << c.name;
    // The next open starts afresh.
    auto next = reg->open("store.json");
    // The same registry is asked again, so a failed open must not be remembered as the answer for
    // that file.
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ((*next)->size(), 0u) << c.name;
  }
}

// Saves racing from many threads always end with the newest snapshot on disk.
TEST_F(StoreFixture, ConcurrentSavesNeverLeaveAnOlderSnapshot) {
  auto s = *registry->open("store.json");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        s->set("k" + std::to_string(t), i);
        // A failed ASSERT here returns from the lambda only, ending this thread's loop but not the
        // test.
        ASSERT_TRUE(s->save());
      }
    });
  for (auto& th : threads) th.join();
  auto reread = *fresh()->open("store.json");
  // Each thread owns one key and its last value is 24. Had an older snapshot landed last, some key
  // would read 23 or less, or be absent.
  for (int t = 0; t < 8; ++t) EXPECT_EQ(reread->get("k" + std::to_string(t)), Json(24));
}

TEST_F(StoreFixture, FlushWritesOnlyWhenChanged) {
  auto s = *registry->open("store.json");
  ASSERT_TRUE(s->flush());
  // Nothing was set yet, so flush succeeds without creating a file.
  EXPECT_FALSE(fs::exists(file()));
  s->set("a", 1);
  ASSERT_TRUE(s->flush());
  EXPECT_TRUE(fs::exists(file()));
}

// A value set and saved survives an abrupt end of the process.
TEST_F(StoreFixture, SavedValueSurvivesAKill) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto reg = fresh();
    auto s = *reg->open("store.json");
    s->set("service_status", 4);
    // `_exit` skips destructors and exit handlers, so the child can't delete the folder it shares
    // with the parent. Exiting normally also makes the WIFSIGNALED check fail, which reports the
    // failed save.
    if (!s->save()) ::_exit(3);
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ((*fresh()->open("store.json"))->get("service_status"), Json(4));
}

// A store.json linked in from another folder is read through the link; while
// the link cannot be followed (its folder not there yet) the store is not
// available, and neither an open nor a reload puts an empty store in the
// link's place; a save keeps the link.
TEST_F(StoreFixture, ALinkedStoreWaitsForItsFile) {
  const fs::path synced = folder.path() / "synced";
  fs::create_directories(synced);
  fs::create_directories(paths.app_data);
  ASSERT_TRUE(util::write_file_atomic(synced / "store.json", R"({"userId":"u1"})"));
  fs::create_symlink(synced / "store.json", file());
  auto first = fresh();
  auto store = first->open("store.json");
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ((*store)->get("userId"), Json("u1"));

  // Moving the target's folder away leaves the link dangling.
  fs::rename(synced, folder.path() / "away");
  auto reloaded = (*store)->reload();
  ASSERT_FALSE(reloaded);
  EXPECT_TRUE(reloaded.error().starts_with("the store is not available yet: ")) << reloaded.error();
  // A failed reload keeps the values already in memory.
  EXPECT_EQ((*store)->get("userId"), Json("u1"));
  auto later = fresh()->open("store.json");
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().starts_with("the store is not available yet: ")) << later.error();
  EXPECT_TRUE(fs::is_symlink(file()));

  fs::rename(folder.path() / "away", synced);
  // The temporary registry is gone after this statement, yet the store is still changed and saved
  // below, so a store must outlive its registry.
  later = fresh()->open("store.json");
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ((*later)->get("userId"), Json("u1"));

  // A save goes where the link leads, and the link stays.
  (*later)->set("deviceId", "d1");
  ASSERT_TRUE((*later)->save());
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(fresh()->open("store.json").value()->get("deviceId"), Json("d1"));
}
