/*
 * Drives a running office server through its status routes and checks the one record, made of
 * state, detail and updated_at, that they share with the page commands. Each test starts its own
 * OfficeApp, changes the record with POST /set_state or the set_office_status command, then reads
 * it back through GET /status or get_office_status. Accepted bodies, refused bodies and parallel
 * changes are covered in turn. The server must be started before the first request, so the tests
 * stop at once when that fails.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "office_test_support.hpp"

namespace kestro::office {
namespace {

using namespace testing;
using util::Json;

// Expected as the whole reply text of the 413 case below, so a change of wording in the server
// shows up there.
const std::string too_large = "Failed to buffer the request body: length limit exceeded";

// Reads the record over HTTP. The status check is an EXPECT because gtest's ASSERT macros need a
// void function, so after a wrong status the body is still parsed.
Json status_of(OfficeApp& office) {
  auto reply = office.get("/status");
  EXPECT_EQ(reply.status, 200) << reply.body;
  return Json::parse(reply.body);
}

TEST(OfficeStatusRoutes, ReportsTheStartRecordWithKeysInByteOrder) {
  OfficeApp office;
  ASSERT_TRUE(office.start_server());
  // The stamp is not known beforehand, so it is taken through the page command. The HTTP reply
  // must then show the same one, which ties both ways of reading to one record.
  auto start = office.page().invoke("get_office_status");
  ASSERT_TRUE(start.ok) << start.json;
  const std::string updated_at = start.value()["updated_at"].get<std::string>();

  auto reply = office.get("/status");
  EXPECT_EQ(reply.status, 200);
  // Compared as text, since parsing would hide the order of the keys: detail, state, updated_at.
  EXPECT_EQ(reply.body, R"({"detail":"待命","state":"idle","updated_at":")" + updated_at + "\"}");
  EXPECT_EQ(reply.headers.get("Content-Type"), "application/json");
}

TEST(OfficeStatusRoutes, TheAgentSetsTheStateWithoutAnOrigin) {
  OfficeApp office;
  ASSERT_TRUE(office.start_server());
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    std::string state, detail;
  };
  // Both shapes of body are accepted: an object by its keys, and an array by position with state
  // first. Empty texts, outer spaces and a trailing newline must come back unchanged.
  const Case cases[] = {
      {"object", R"({"state":"war","detail":"x"})", "application/json", "war", "x"},
      {"extra key ignored", R"({"state":"rites","extra":{"a":[1]},"detail":"photo"})", "application/json", "rites",
       "photo"},
      {"array of two texts", R"(["revenue","y"])", "application/json", "revenue", "y"},
      {"empty texts", R"({"state":"","detail":""})", "application/json", "", ""},
      {"texts kept as sent", R"({"state":" Works ","detail":"工部正在给你记录档案\n"})", "application/json",
       " Works ", "工部正在给你记录档案\n"},
      {"+json type with a charset", R"({"state":"justice","detail":"z"})", "application/vnd.office+json; charset=utf-8",
       "justice", "z"},
  };
  // Each pass compares its stamp with the one before, starting from the start record's, so two
  // changes in a row may not share a stamp.
  std::string previous_stamp = status_of(office)["updated_at"].get<std::string>();
  for (const auto& c : cases) {
    // The nullopt stands where the refusal test passes own_origin, so these requests name no
    // origin at all.
    auto reply = raw_request(office.port(), raw_request_text("POST", "/set_state", std::nullopt, c.body, c.content_type));
    EXPECT_EQ(reply.status, 200) << c.name << ": " << reply.body;
    EXPECT_EQ(reply.body, R"({"success":true})") << c.name;
    // Comparing the full list also fails on an additional header, not just on a wrong content
    // type.
    EXPECT_EQ(header_lines_except_transport(reply), std::vector<std::string>{"Content-Type: application/json"})
        << c.name;
    Json now = status_of(office);
    EXPECT_EQ(now["state"], c.state) << c.name;
    EXPECT_EQ(now["detail"], c.detail) << c.name;
    EXPECT_NE(now["updated_at"], previous_stamp) << c.name;
    previous_stamp = now["updated_at"].get<std::string>();
  }
  // A page origin does not matter to this route either.
  auto from_foreign = office.post("/set_state", R"({"state":"idle","detail":"退朝"})", "http://evil.example");
  EXPECT_EQ(from_foreign.status, 200);
  // The change is accepted from a foreign origin, yet the reply grants that origin no cross-origin
  // access.
  EXPECT_FALSE(from_foreign.headers.get("Access-Control-Allow-Origin"));
}

TEST(OfficeStatusRoutes, RefusedBodiesLeaveTheRecordAlone) {
  OfficeApp office;
  ASSERT_TRUE(office.start_server());
  // Moves the record off its start value first, so a refusal that reset it to the start record
  // would be noticed too.
  ASSERT_EQ(office.post("/set_state", R"({"state":"war","detail":"before"})").status, 200);
  // Kept whole, with updated_at, so a refused body that merely renewed the stamp also fails the
  // comparison.
  const Json before = status_of(office);

  // Valid JSON with both fields, so its length is the only thing wrong with it: 2,097,152 letters
  // plus 25 bytes around them, just over 2 MiB.
  const std::string big = R"({"state":")" + std::string(2 * 1024 * 1024, 'a') + R"(","detail":"x"})";
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    int status;
    std::string text;
  };
  // The content type is judged first: the oversized body sent as text/plain gets 415, not 413.
  // Broken syntax gives 400, and well-formed JSON of the wrong shape gives 422. Columns count from
  // 1 up to the byte where parsing stopped: in {"state":"a","state":"b",... the second key ends at
  // byte 20, hence column 20. An array with a third text counts as trailing characters (400),
  // while one that is too short is a wrong length (422).
  const Case cases[] = {
      {"plain text type", R"({"state":"a","detail":"b"})", "text/plain; charset=utf-8", 415,
       "Expected request with `Content-Type: application/json`"},
      {"no content type", R"({"state":"a","detail":"b"})", "", 415,
       "Expected request with `Content-Type: application/json`"},
      {"json as a suffix of something else", R"({"state":"a","detail":"b"})", "application/json5", 415,
       "Expected request with `Content-Type: application/json`"},
      {"early end", R"({"state":"a")", "application/json", 400,
       syntax_prefix + "EOF while parsing an object at line 1 column 12"},
      {"empty body", "", "application/json", 400, syntax_prefix + "EOF while parsing a value at line 1 column 0"},
      {"text after the value", R"({"state":"a","detail":"b"} x)", "application/json", 400,
       syntax_prefix + "trailing characters at line 1 column 28"},
      {"three texts", R"(["a","b","c"])", "application/json", 400,
       syntax_prefix + "trailing characters at line 1 column 10"},
      {"missing detail", R"({"state":"a"})", "application/json", 422,
       data_prefix + "missing field `detail` at line 1 column 13"},
      {"detail null", R"({"state":"a","detail":null})", "application/json", 422,
       data_prefix + "detail: invalid type: null, expected a string at line 1 column 26"},
      {"detail a number", R"({"state":"a","detail":7})", "application/json", 422,
       data_prefix + "detail: invalid type: integer `7`, expected a string at line 1 column 23"},
      {"state given twice", R"({"state":"a","state":"b","detail":"x"})", "application/json", 422,
       data_prefix + "duplicate field `state` at line 1 column 20"},
      {"a text instead of an object", R"("war")", "application/json", 422,
       data_prefix + "invalid type: string \"war\", expected struct SetStateRequest at line 1 column 5"},
      {"a number instead of an object", "5", "application/json", 422,
       data_prefix + "invalid type: integer `5`, expected struct SetStateRequest at line 1 column 1"},
      {"one text", R"(["a"])", "application/json", 422,
       data_prefix + "invalid length 1, expected struct SetStateRequest with 2 elements at line 1 column 5"},
      {"over the body limit", big, "application/json", 413, too_large},
      {"over the body limit and not JSON", big, "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
  };
  for (const auto& c : cases) {
    auto reply = raw_request(office.port(), raw_request_text("POST", "/set_state", std::string(own_origin), c.body,
                                                             c.content_type));
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.text) << c.name;
    EXPECT_EQ(header_lines_except_transport(reply), std::vector<std::string>{"Content-Type: text/plain; charset=utf-8"})
        << c.name;
    // Checked after each refusal rather than once at the end, so a failure names the body that
    // changed the record.
    EXPECT_EQ(status_of(office), before) << c.name;
  }
}

// Changes from the agent and from the pages go through one lock: every read,
// over HTTP or by command, sees a whole record, never the state of one change
// with the detail of another.
TEST(OfficeStatusRoutes, ConcurrentChangesAndReadsNeverTearTheRecord) {
  OfficeApp office;
  ASSERT_TRUE(office.start_server());
  // Gives 4 × 40 = 160 changes against 160 reads.
  constexpr int writers = 4, readers = 4, rounds = 40;
  // Atomic because all reader threads count into them at the same time.
  std::atomic<int> torn{0}, reads{0};
  auto check = [&](const Json& record) {
    ++reads;
    std::string state = record["state"].get<std::string>();
    std::string detail = record["detail"].get<std::string>();
    // A reader may run before the first change, so the start record counts as whole. Otherwise
    // both texts must agree after their first letter: s2-8x with d2-8x is whole, s2-8x with
    // d1-3xxx is torn.
    bool whole = (state == "idle" && detail == "待命") ||
                 (state.starts_with("s") && detail.starts_with("d") && state.substr(1) == detail.substr(1));
    if (!whole) ++torn;
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < rounds; ++i) {
        // Writer and round make each pair unique, and zero to six x's vary the length. Writer 2 in
        // round 8 gives 2-8x, since 8 % 7 is 1.
        std::string n = std::to_string(w) + "-" + std::to_string(i) + std::string(i % 7, 'x');
        // Even rounds go over HTTP and odd ones through the page command, so both ways of writing
        // compete with each other.
        if (i % 2 == 0) {
          office.post("/set_state", Json{{"state", "s" + n}, {"detail", "d" + n}}.dump());
        } else {
          office.page().invoke("set_office_status", Json{{"state", "s" + n}, {"detail", "d" + n}});
        }
      }
    });
  }
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < rounds; ++i) {
        // Adding r makes neighbouring readers use opposite routes in the same round.
        if ((i + r) % 2 == 0) {
          check(status_of(office));
        } else {
          auto answer = office.page().invoke("get_office_status");
          // A command that fails is not counted, so the total of reads below falls short and the
          // test fails instead of passing on fewer reads.
          if (answer.ok) check(answer.value());
        }
      }
    });
  }
  // The threads use the office and the counters by reference, so all must end before the totals
  // are read and the locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(reads.load(), readers * rounds);
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace kestro::office
