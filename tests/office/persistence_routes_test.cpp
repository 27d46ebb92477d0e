/*
 * Tests how the office server keeps two JSON lists, in memory for its replies and in
 * office_store.json for the next start. Tests post over HTTP, read the lists back from the same
 * server, and look at the disk through a separate registry or a second app on the same folder, so
 * memory and file are checked apart. The failure tests break the file or the keyring, send
 * requests, repair the damage and check that the older content is still there. That order matters,
 * because a failed load is tried again by later requests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "fakes/fake_keyring.hpp"
#include "office_test_support.hpp"
#include "shell/store.hpp"
#include "util/file_io.hpp"

namespace kestro::office {
namespace {

using namespace testing;
using util::Json;


// What the office store file holds, read the way a later start reads it.
Json file_contents(const shell::Paths& paths) {
  // A registry of its own has nothing cached from the running app, so the result is what was
  // really saved. If the store does not open, the test is marked as failed and a null value comes
  // back, which equals none of the objects the callers expect.
  shell::StoreRegistry registry(paths);
  registry.set_use_keyring(false);
  auto store = registry.open("office_store.json");
  EXPECT_TRUE(store) << (store ? "" : store.error());
  return store ? (*store)->entries() : Json();
}

// Gives the raw bytes, so a rewrite that changes only spacing or key order is seen too. A file
// that vanishes after a good read shows up as the text "(missing)".
std::string file_bytes(const shell::Paths& paths) {
  auto bytes = util::read_file(paths.app_data / "office_store.json");
  return bytes ? *bytes : std::string("(missing)");
}

// Numbers, texts, nested objects, null: the server never looks inside.
Json mixed_values(int count) {
  // The kind follows the remainder by five: 0 gives the number 0, 1 a text, 2 an object with a
  // nested array, 3 null and 4 the fraction 2.0. A thousand values hold 200 of each kind.
  Json list = Json::array();
  for (int i = 0; i < count; ++i) {
    switch (i % 5) {
      case 0: list.push_back(i); break;
      case 1: list.push_back("条目 " + std::to_string(i)); break;
      case 2: list.push_back(Json{{"date", "2025-03-01"}, {"time", "09:30:05"}, {"who", "兵部"}, {"what", {i, nullptr}}}); break;
      case 3: list.push_back(nullptr); break;
      default: list.push_back(i * 0.5); break;
    }
  }
  return list;
}

class OfficePersistence : public ::testing::Test {
 protected:
  // Must stay above paths, which is initialized from it. The fixture is built anew for each test,
  // so no test sees another's store file.
  kestro::testing::TempFolder folder;
  shell::Paths paths = kestro::testing::temp_paths(folder.path());
};

TEST_F(OfficePersistence, FirstStartServesTwoEmptyLists) {
  OfficeApp office(paths);
  ASSERT_TRUE(office.start_server());
  auto reply = office.get("/api/persistence");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"chat_history":[],"governance_dynamics":[]})");
  EXPECT_EQ(reply.headers.get("Access-Control-Allow-Origin"), own_origin);
}

TEST_F(OfficePersistence, APostReplacesItsListAndSavesBoth) {
  OfficeApp office(paths);
  ASSERT_TRUE(office.start_server());
  const Json chat = Json::array({Json{{"question", "几点了"}, {"answer", "九点"}, {"time", 1740792605481}}});
  const Json dynamics = mixed_values(1000);
  struct Case {
    const char* name;
    const char* path;
    Json body;
    Json dynamics_after, chat_after;
  };
  // The cases build on each other and must run in this order: each row gives both lists as they
  // stand after its post. The third empties the chat history and still expects the thousand
  // dynamics from the second.
  const Case cases[] = {
      {"chat history", "/api/chat-history", chat, Json::array(), chat},
      {"a thousand mixed dynamics", "/api/dynamics", dynamics, dynamics, chat},
      {"an empty list empties only its own", "/api/chat-history", Json::array(), dynamics, Json::array()},
  };
  for (const auto& c : cases) {
    auto reply = office.post(c.path, c.body.dump());
    EXPECT_EQ(reply.status, 200) << c.name << ": " << reply.body;
    EXPECT_EQ(reply.body, R"({"success":true})") << c.name;
    EXPECT_EQ(header_lines(reply, {"Content-Type", "Vary", "Access-Control-Allow-Origin"}),
              (std::vector<std::string>{"Content-Type: application/json", "Vary: Origin",
                                        std::string("Access-Control-Allow-Origin: ") + own_origin}))
        << c.name;
    // One expected value serves both checks below: first the server's memory, then the file. The
    // file is read right after the reply, so the save must be done by the time the post is
    // answered.
    const Json expected = {{"chat_history", c.chat_after}, {"governance_dynamics", c.dynamics_after}};
    EXPECT_EQ(Json::parse(office.get("/api/persistence").body), expected) << c.name;
    EXPECT_EQ(file_contents(paths), expected) << c.name;
  }
}

TEST_F(OfficePersistence, RefusedPostsChangeNothing) {
  OfficeApp office(paths);
  ASSERT_TRUE(office.start_server());
  // Both lists start non-empty and different, so a refused post that emptied, replaced or swapped
  // them would change the bodies and bytes compared below.
  ASSERT_EQ(office.post("/api/dynamics", "[1,2]").status, 200);
  ASSERT_EQ(office.post("/api/chat-history", "[3]").status, 200);
  const std::string before_body = office.get("/api/persistence").body;
  const std::string before_file = file_bytes(paths);
  // The text is 2097152 letters plus four characters of brackets and quotes, 2097156 bytes in all.
  // It is a valid JSON array, so its size is the only reason to refuse it.
  const std::string big = "[\"" + std::string(2 * 1024 * 1024, 'x') + "\"]";

  struct Case {
    const char* name;
    std::optional<std::string> origin;
    std::string body;
    std::string content_type;
    int status;
    std::string text;
  };
  // A body that parses but is no array gets 422, and one that does not parse gets 400. The column
  // is where the reader stopped: 5 for "abc" with its quotes, 1 for an object, refused at its
  // opening brace. Origin cases carry a good array so that only the origin is at fault; the last
  // row has both faults and shows that the body is judged first.
  const Case cases[] = {
      {"an object", own_origin, R"({"a":1})", "application/json", 422,
       data_prefix + "invalid type: map, expected a sequence at line 1 column 1"},
      {"a text", own_origin, R"("abc")", "application/json", 422,
       data_prefix + "invalid type: string \"abc\", expected a sequence at line 1 column 5"},
      {"null", own_origin, "null", "application/json", 422,
       data_prefix + "invalid type: null, expected a sequence at line 1 column 4"},
      {"a number", own_origin, "12", "application/json", 422,
       data_prefix + "invalid type: integer `12`, expected a sequence at line 1 column 2"},
      {"not JSON", own_origin, "[1,", "application/json", 400, syntax_prefix + "EOF while parsing a value at line 1 column 3"},
      {"text after the array", own_origin, "[1] [2]", "application/json", 400,
       syntax_prefix + "trailing characters at line 1 column 5"},
      {"not a JSON type", own_origin, "[1]", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"over the body limit", own_origin, big, "application/json", 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"no origin", std::nullopt, "[9]", "application/json", 403, "缺少 Origin 头"},
      {"foreign origin", std::string("http://evil.example"), "[9]", "application/json", 403,
       "不允许的跨域来源: http://evil.example"},
      {"a bad body wins over a bad origin", std::nullopt, "{", "application/json", 400,
       syntax_prefix + "EOF while parsing an object at line 1 column 1"},
  };
  for (const char* path : {"/api/dynamics", "/api/chat-history"}) {
    for (const auto& c : cases) {
      std::string name = std::string(path) + ", " + c.name;
      auto reply = raw_request(office.port(), raw_request_text("POST", path, c.origin, c.body, c.content_type));
      EXPECT_EQ(reply.status, c.status) << name;
      EXPECT_EQ(reply.body, c.text) << name;
      // This holds for the allowed origin too: a post refused for its body or type carries no CORS
      // header, unlike a successful one.
      EXPECT_EQ(header_lines_except_transport(reply), std::vector<std::string>{"Content-Type: text/plain; charset=utf-8"})
          << name;
      EXPECT_EQ(office.get("/api/persistence").body, before_body) << name;
      EXPECT_EQ(file_bytes(paths), before_file) << name;
    }
  }
}

TEST_F(OfficePersistence, ListsSurviveARestart) {
  const Json dynamics = mixed_values(1000);
  const Json chat = Json::array({Json{{"question", "q"}, {"answer", "a"}, {"time", 1}}});
  {
    // The inner block ends this app before the next one opens the same folder, so the second can
    // know the lists only from the file.
    OfficeApp office(paths);
    ASSERT_TRUE(office.start_server());
    ASSERT_EQ(office.post("/api/dynamics", dynamics.dump()).status, 200);
    ASSERT_EQ(office.post("/api/chat-history", chat.dump()).status, 200);
  }
  OfficeApp again(paths);
  ASSERT_TRUE(again.start_server());
  EXPECT_EQ(Json::parse(again.get("/api/persistence").body),
            (Json{{"chat_history", chat}, {"governance_dynamics", dynamics}}));
}

// The load takes arrays only; other keys of the file belong to the office
// commands and outlive every save of the server.
TEST_F(OfficePersistence, LoadTakesArraysOnlyAndSavesKeepOtherKeys) {
  {
    // The file is prepared before any server exists, because the lists are taken from it at start.
    // Only the first key has the wrong type; a text there must turn into an empty list without
    // spoiling the good list beside it.
    shell::StoreRegistry registry(paths);
    registry.set_use_keyring(false);
    auto store = registry.open("office_store.json");
    ASSERT_TRUE(store) << store.error();
    (*store)->set("governance_dynamics", "not a list");
    (*store)->set("chat_history", Json::array({"kept"}));
    (*store)->set("theme", Json{{"dark", true}});
    ASSERT_TRUE((*store)->save());
  }
  OfficeApp office(paths);
  ASSERT_TRUE(office.start_server());
  EXPECT_EQ(office.get("/api/persistence").body, R"({"chat_history":["kept"],"governance_dynamics":[]})");

  // A value the commands put under a list key is not served, and the next post
  // writes the server's list over it.
  ASSERT_TRUE(office.page().invoke("set_office_store", Json{{"key", "chat_history"}, {"value", {"from a command"}}}).ok);
  EXPECT_EQ(office.get("/api/persistence").body, R"({"chat_history":["kept"],"governance_dynamics":[]})");
  ASSERT_EQ(office.post("/api/dynamics", "[1]").status, 200);
  // A post to one route writes both lists: the new dynamics [1] and the server's chat history
  // ["kept"], which replaces ["from a command"]. The theme key is not the server's and stays.
  EXPECT_EQ(file_contents(paths),
            (Json{{"chat_history", {"kept"}}, {"governance_dynamics", {1}}, {"theme", {{"dark", true}}}}));
}

// A save that does not reach the file keeps the reply and the change in
// memory, says so in the log, and leaves the file's older content in place.
TEST_F(OfficePersistence, AFailedSaveKeepsTheReplyAndTheChange) {
  const auto file = paths.app_data / "office_store.json";
  const auto aside = paths.app_data / "office_store.json.aside";
  {
    OfficeApp office(paths);
    ASSERT_TRUE(office.start_server());
    ASSERT_EQ(office.post("/api/dynamics", "[\"old\"]").status, 200);

    // A folder where the file belongs: the rename onto it fails, for every user.
    std::filesystem::rename(file, aside);
    // Makes a folder at the file's own path with another folder inside. The failure does not rest
    // on permissions, which a privileged user would bypass.
    std::filesystem::create_directories(file / "blocker");
    // Starts after the good post, so the single line expected below can only come from the failed
    // save or what follows it.
    LogCapture log;
    auto reply = office.post("/api/dynamics", "[\"new\"]");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"success":true})");
    EXPECT_EQ(office.get("/api/persistence").body, R"({"chat_history":[],"governance_dynamics":["new"]})");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("W [Office Server] 写入 Store 失败: ")) << lines[0];
    EXPECT_TRUE(office.stop_server());
  }
  // The server is stopped by now, so nothing saves over the file while it is put back. The folder
  // is not empty and needs remove_all. The restart then finds "old": the "new" list lived only in
  // memory.
  std::filesystem::remove_all(file);
  std::filesystem::rename(aside, file);
  OfficeApp again(paths);
  ASSERT_TRUE(again.start_server());
  EXPECT_EQ(again.get("/api/persistence").body, R"({"chat_history":[],"governance_dynamics":["old"]})");
}


// A store that cannot be read when the server starts (its key not to be had,
// no descriptor, a read error) gives no lists, not two empty ones: the page
// is told they are not there, a post saves nothing over the stored lists, and
// the next request after the store reads again loads them.
TEST_F(OfficePersistence, AStoreUnreadableAtStartIsNeverOverwritten) {
  const auto file = paths.app_data / "office_store.json";
  const auto aside = paths.app_data / "office_store.json.aside";
  auto keyring = std::make_shared<kestro::testing::FakeKeyring>();
  using Mode = kestro::testing::FakeKeyring::Mode;
  const Json old_chat = Json::array({Json{{"question", "旧问"}, {"answer", "旧答"}, {"time", 1}}});
  // Each case pairs a way to break the store with the way to mend it. The functions hold
  // references to the locals above, which outlive the loop that calls them.
  struct Case {
    const char* name;
    bool sealed_in_keyring;
    std::function<void()> fail, recover;
  } cases[] = {
      {"the store key not to be had", true, [&] { keyring->set_mode(Mode::unavailable); },
       [&] { keyring->set_mode(Mode::working); }},
      {"a read error", false,
       [&] {
         std::filesystem::rename(file, aside);
         std::filesystem::create_directories(file / "blocker");
       },
       [&] {
         std::filesystem::remove_all(file);
         std::filesystem::rename(aside, file);
       }},
  };
  for (const auto& c : cases) {
    // Both folders are wiped so that the second case, which works without the keyring, does not
    // meet a store left by the first, which was made with it.
    std::filesystem::remove_all(paths.app_data);
    std::filesystem::remove_all(paths.app_config);
    {
      shell::StoreRegistry registry(paths);
      if (c.sealed_in_keyring) registry.set_keyring(keyring->session());
      else registry.set_use_keyring(false);
      auto store = registry.open("office_store.json", platform::KeyWait::bounded);
      ASSERT_TRUE(store) << store.error();
      (*store)->set("governance_dynamics", Json::array({"旧"}));
      (*store)->set("chat_history", old_chat);
      ASSERT_TRUE((*store)->save());
    }
    // Comes after the good save and before the app exists, so the server's very first load is the
    // one that fails. The log capture starts before the app for the same reason.
    c.fail();
    LogCapture log;
    OfficeApp office(paths);
    if (c.sealed_in_keyring) {
      office.app().stores().set_keyring(keyring->session());
    }
    // An unreadable store does not keep the server from starting; the trouble is told by the
    // single routes instead.
    ASSERT_TRUE(office.start_server()) << c.name;
    for (int round = 0; round < 2; ++round) {
      auto listed = office.get("/api/persistence");
      EXPECT_EQ(listed.status, 503) << c.name << ": " << listed.body;
      EXPECT_TRUE(listed.body.starts_with("读取 Store 失败: ")) << c.name << ": " << listed.body;
      // The 503 still names the origin, without which a browser would hide the reason from the
      // page.
      EXPECT_EQ(listed.headers.get("Access-Control-Allow-Origin"), own_origin) << c.name;
      for (const char* route : {"/api/chat-history", "/api/dynamics"}) {
        auto posted = office.post(route, R"(["新"])");
        EXPECT_EQ(posted.status, 503) << c.name << ": " << route << ": " << posted.body;
      }
    }
    // The page asks again after every status poll: one line says it.
    const auto failures = log.lines();
    EXPECT_EQ(std::count_if(failures.begin(), failures.end(),
                            [](const std::string& l) { return l.starts_with("W [Office Server] 读取 Store 失败: "); }),
              1)
        << c.name << ": " << ::testing::PrintToString(failures);
    c.recover();
    // The key comes in the background; a caller that may wait has it here.
    office.app().stores().set_keyring_timings({.wait = std::chrono::seconds(60), .retry_pause = std::chrono::milliseconds(1)});
    // Opens a different store, so the key gets fetched while office_store.json stays unread by
    // this call. The load under test is then left to the post below.
    if (c.sealed_in_keyring) {
      ASSERT_TRUE(office.app().stores().open("store.json", platform::KeyWait::bounded)) << c.name;
    }
    // The first post loads both lists before it replaces its own.
    Json chat = old_chat;
    chat.push_back(Json{{"question", "新问"}, {"answer", "新答"}, {"time", 2}});
    ASSERT_EQ(office.post("/api/chat-history", chat.dump()).status, 200) << c.name;
    EXPECT_EQ(Json::parse(office.get("/api/persistence").body),
              (Json{{"chat_history", chat}, {"governance_dynamics", {"旧"}}}))
        << c.name;
    // The count is seven: one failed load at start, and two rounds of one read and two posts,
    // which makes six more.
    EXPECT_EQ(log.lines().back(), "I [Office Server] 已从 Store 加载历史数据（此前读取失败 7 次）") << c.name;
    EXPECT_TRUE(office.stop_server()) << c.name;

    // A last look from a fresh registry after the server has stopped: the old dynamics must be on
    // disk beside the new chat history, although only the chat was posted.
    shell::StoreRegistry later(paths);
    if (c.sealed_in_keyring) later.set_keyring(keyring->session());
    else later.set_use_keyring(false);
    auto stored = later.open("office_store.json", platform::KeyWait::bounded);
    ASSERT_TRUE(stored) << c.name << ": " << stored.error();
    EXPECT_EQ((*stored)->get("chat_history"), chat) << c.name;
    EXPECT_EQ((*stored)->get("governance_dynamics"), Json::array({"旧"})) << c.name;
  }
}

}  // namespace
}  // namespace kestro::office

namespace kestro::office {
namespace {

// The lists are loaded on a run-time worker, under the history lock: while
// the keyring does not answer, every request is told so at once (a 503), and
// the first one after the key came loads them.
TEST_F(OfficePersistence, AKeyringThatHangsHoldsNoRequest) {
  auto keyring = std::make_shared<kestro::testing::FakeKeyring>();
  {
    shell::StoreRegistry first(paths);
    first.set_keyring(keyring->session());
    auto store = first.open("office_store.json", platform::KeyWait::bounded);
    ASSERT_TRUE(store) << store.error();
    (*store)->set("governance_dynamics", Json::array({"旧"}));
    ASSERT_TRUE((*store)->save());
  }
  // Saving the first store already used the keyring, so this count is the baseline. What the
  // server adds is measured against it.
  const int calls = keyring->lookups() + keyring->stores();
  keyring->hold();
  OfficeApp office(paths);
  office.app().stores().set_keyring(keyring->session());
  // However long a caller that may wait would wait: nobody here does.
  office.app().stores().set_keyring_timings({.wait = std::chrono::hours(1)});
  ASSERT_TRUE(office.start_server());
  for (int round = 0; round < 3; ++round) {
    auto listed = office.get("/api/persistence");
    EXPECT_EQ(listed.status, 503) << listed.body;
    EXPECT_NE(listed.body.find("the store is not available yet: "), std::string::npos) << listed.body;
    EXPECT_EQ(office.post("/api/dynamics", R"(["新"])").status, 503);
  }
  // The requests above return without waiting for the keyring, so its call may still be on the
  // way. Waiting here keeps the count below from being read too early; six requests and the start
  // must have caused just one call.
  keyring->wait_for_calls(calls + 1);
  EXPECT_EQ(keyring->lookups() + keyring->stores(), calls + 1) << "one request at a time";
  keyring->release();
  // Replaces the one-hour wait, so that the next open gives up within a minute if the released key
  // never comes.
  office.app().stores().set_keyring_timings({.wait = std::chrono::seconds(60)});
  ASSERT_TRUE(office.app().stores().open("store.json", platform::KeyWait::bounded));
  EXPECT_EQ(Json::parse(office.get("/api/persistence").body),
            (Json{{"chat_history", Json::array()}, {"governance_dynamics", {"旧"}}}));
  EXPECT_TRUE(office.stop_server());
}

}  // namespace
}  // namespace kestro::office
