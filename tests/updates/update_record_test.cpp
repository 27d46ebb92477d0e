/*
 * Runs next_update_record on stored records and manifests written as JSON literals, with no store,
 * server or application behind it. The first test varies what was stored and holds the manifest
 * fixed; the second stores nothing and varies the manifest. Each result is compared as a whole
 * object, so a key too many fails a case just as a wrong value does.
 */
#include <gtest/gtest.h>

#include "updates/update_record.hpp"

namespace kestro::updates {
namespace {

using util::Json;

// A stored choice survives when the stored version is the same text and the choice is a boolean.
// With "1.2.0" stored, show_dot false and skip true carry over, while 0 and "yes" fall back to
// true and false without making the record new. The unknown key "extra" is dropped, and so is the
// manifest's "platforms".
TEST(UpdateRecord, KeepsTheUsersChoicesOnlyForTheSameVersion) {
  const Json manifest = {{"version", "1.2.0"}, {"type", "force"}, {"platforms", Json::object()}};
  const Json fresh = {{"version", "1.2.0"}, {"show_dot", true}, {"skip", false}, {"pop_frequency", "time"}, {"type", "force"}};
  struct Case {
    const char* name;
    Json stored;
    Json record;
    bool is_new;
  } cases[] = {
      {"nothing stored", nullptr, fresh, true},
      {"an object without version", {{"skip", true}}, fresh, true},
      {"an older version", {{"version", "1.1.9"}, {"show_dot", false}, {"skip", true}}, fresh, true},
      {"the same version", {{"version", "1.2.0"}, {"show_dot", false}, {"skip", true}, {"extra", 1}},
       {{"version", "1.2.0"}, {"show_dot", false}, {"skip", true}, {"pop_frequency", "time"}, {"type", "force"}}, false},
      {"the same version and nothing else", {{"version", "1.2.0"}}, fresh, false},
      {"the same version with choices of the wrong type", {{"version", "1.2.0"}, {"show_dot", 0}, {"skip", "yes"}},
       fresh, false},
      {"a version that is a number", {{"version", 120}}, fresh, true},
      {"a stored text", "1.2.0", fresh, true},
  };
  for (const auto& c : cases) {
    auto r = next_update_record(c.stored, manifest, "1.2.0");
    EXPECT_EQ(r.value, c.record) << c.name << ": " << r.value.dump();
    EXPECT_EQ(r.is_new, c.is_new) << c.name;
  }
}

// Absent notes and date leave no key behind, not even a null. A type of 5 becomes "normal", but
// "Force" stays as spelled: being a text is enough.
TEST(UpdateRecord, CopiesTheManifestsValuesAndDefaultsTheTexts) {
  struct Case {
    const char* name;
    Json manifest;
    // Passed apart from the manifest because the two spellings can differ; the record takes the
    // manifest's.
    const char* handle_version;
    Json record;
  } cases[] = {
      {"no notes or date, type of the wrong type", {{"version", "1.2.0"}, {"type", 5}}, "1.2.0",
       {{"version", "1.2.0"}, {"show_dot", true}, {"skip", false}, {"pop_frequency", "time"}, {"type", "normal"}}},
      {"notes and date of any type kept as they are",
       {{"version", "1.2.0"}, {"notes", {{"zh", "修复"}}}, {"pub_date", 17}, {"pop_frequency", "week"}, {"type", "Force"}},
       "1.2.0",
       {{"version", "1.2.0"}, {"notes", {{"zh", "修复"}}}, {"pub_date", 17}, {"show_dot", true}, {"skip", false},
        {"pop_frequency", "week"}, {"type", "Force"}}},
      {"the manifest's own spelling of the version", {{"version", "v1.2.0"}}, "1.2.0",
       {{"version", "v1.2.0"}, {"show_dot", true}, {"skip", false}, {"pop_frequency", "time"}, {"type", "normal"}}},
  };
  for (const auto& c : cases) {
    auto r = next_update_record(nullptr, c.manifest, c.handle_version);
    EXPECT_EQ(r.value, c.record) << c.name << ": " << r.value.dump();
  }
  // Spelled differently from the handle's version, the stored record never counts as the same.
  const Json v_manifest = {{"version", "v1.2.0"}};
  auto again = next_update_record(next_update_record(nullptr, v_manifest, "1.2.0").value, v_manifest, "1.2.0");
  EXPECT_TRUE(again.is_new);
}

}  // namespace
}  // namespace kestro::updates
