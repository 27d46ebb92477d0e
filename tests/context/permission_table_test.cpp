/*
 * Pins the contents of the resolved permission table: which keys it holds, the windows and origins
 * of their grants, and the scopes that some grants carry. A grant is stored as three consecutive
 * entries, one for local pages and one for each development origin, and many checks rely on that
 * step of three. The totals are cross-checked between the tests, so adding or removing a grant
 * changes several of them.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "context/command_scopes.hpp"
#include "context/permission_table.hpp"
#include "permission_test_support.hpp"

using namespace kestro::context;
using kestro::util::Json;
using context_test::file_reads;
using context_test::table;

namespace {

bool is_local(const GrantEntry& e) { return std::holds_alternative<LocalContext>(e.context); }
// Gives an empty string for a local entry, so a comparison with an origin fails there instead of
// throwing.
std::string remote_source(const GrantEntry& e) {
  auto* r = std::get_if<RemoteContext>(&e.context);
  return r ? r->pattern.source() : "";
}
std::vector<std::string> globs(const GrantEntry& e) {
  std::vector<std::string> out;
  for (const auto& g : e.window_globs) out.push_back(g.pattern());
  return out;
}
const std::vector<std::string> all_windows{"*"};
// In the order in which the table stores them; the comparisons below are sensitive to it.
const std::vector<std::string> app_windows{"home_panel", "login_panel", "main"};

// Each value must have exactly one member. A member under another name makes at() throw, which
// fails the test, so a "url" cannot pass for a "path".
std::vector<std::string> allow_texts(const ScopeValues& v, const char* key) {
  std::vector<std::string> out;
  for (const Json& j : v.allow) {
    EXPECT_EQ(j.size(), 1u) << j.dump();
    out.push_back(j.at(key).get<std::string>());
  }
  return out;
}

}  // namespace

TEST(PermissionTable, HasTheResolvedShape) {
  const auto& t = table();
  std::size_t entries = 0;
  for (const auto& [key, list] : t.allowed_commands) entries += list.size();
  EXPECT_EQ(t.allowed_commands.size(), 154u);
  // 208 grants of 3 entries each; the grants are counted one by one in a later test.
  EXPECT_EQ(entries, 624u);
  EXPECT_TRUE(t.denied_commands.empty());
  EXPECT_EQ(t.command_scopes.size(), 5u);
  EXPECT_EQ(t.global_scopes.size(), 2u);
  EXPECT_TRUE(t.global_scopes.contains("fs"));
  EXPECT_TRUE(t.global_scopes.contains("opener"));
  EXPECT_FALSE(t.app_permissions);
  // Together with the count of 5 this shows that the ids are exactly 1 to 5.
  for (std::uint64_t id = 1; id <= 5; ++id) EXPECT_TRUE(t.command_scopes.contains(id)) << "scope " << id;
}

TEST(PermissionTable, EntriesPerKeyFollowTheGrantCounts) {
  std::map<std::size_t, std::size_t> keys_by_size;
  std::set<std::string> nine, twelve;
  for (const auto& [key, list] : table().allowed_commands) {
    ++keys_by_size[list.size()];
    if (list.size() == 9) nine.insert(key);
    if (list.size() == 12) twelve.insert(key);
  }
  // The sizes map to the number of keys: 104 keys with one grant, 47 with two, 2 with three and 1
  // with four. That gives 104 + 47 + 2 + 1 = 154 keys and 312 + 282 + 18 + 12 = 624 entries.
  EXPECT_EQ(keys_by_size, (std::map<std::size_t, std::size_t>{{3, 104}, {6, 47}, {9, 2}, {12, 1}}));
  EXPECT_EQ(nine, (std::set<std::string>{"plugin:fs|read_text_file", "plugin:window|is_maximized"}));
  EXPECT_EQ(twelve, (std::set<std::string>{"plugin:fs|read_file"}));
}

// Within a group of three only the context may differ; windows and scope id must be the same, so
// that a page served by the development server gets what a local page gets.
TEST(PermissionTable, EveryGrantIsLocalThenTheTwoDevelopmentOrigins) {
  std::size_t all_grants = 0, app_grants = 0;
  std::set<std::string> all_keys, app_keys;
  for (const auto& [key, list] : table().allowed_commands) {
    // The loop reads two entries beyond i, so a list that is not made of whole groups has to stop
    // the test here.
    ASSERT_EQ(list.size() % 3, 0u) << key;
    bool seen_app = false;
    for (std::size_t i = 0; i < list.size(); i += 3) {
      EXPECT_TRUE(is_local(list[i])) << key << " entry " << i;
      EXPECT_EQ(remote_source(list[i + 1]), "http://localhost:1420") << key << " entry " << i + 1;
      EXPECT_EQ(remote_source(list[i + 2]), "http://127.0.0.1:1420") << key << " entry " << i + 2;
      for (std::size_t j = i; j < i + 3; ++j) {
        EXPECT_EQ(globs(list[j]), globs(list[i])) << key << " entry " << j;
        EXPECT_TRUE(list[j].webview_globs.empty()) << key << " entry " << j;
        EXPECT_EQ(list[j].scope_id, list[i].scope_id) << key << " entry " << j;
      }
      if (globs(list[i]) == all_windows) {
        // Grants for all windows come first in a key's list. The order is visible to callers,
        // because scopes are joined in it.
        EXPECT_FALSE(seen_app) << key << ": an all-windows grant after an app-windows grant";
        ++all_grants;
        all_keys.insert(key);
      } else {
        EXPECT_EQ(globs(list[i]), app_windows) << key;
        seen_app = true;
        ++app_grants;
        app_keys.insert(key);
      }
    }
  }
  EXPECT_EQ(all_keys.size(), 147u);
  EXPECT_EQ(app_keys.size(), 24u);
  EXPECT_EQ(all_grants, 182u);
  EXPECT_EQ(app_grants, 26u);
  // Keys that have both kinds of grant are counted twice in the sets: 147 + 24 - 17 = 154, the
  // number of keys in the table.
  std::size_t both = 0;
  for (const auto& k : app_keys) both += all_keys.contains(k);
  EXPECT_EQ(both, 17u);
}

TEST(PermissionTable, KeysPerFacility) {
  std::map<std::string, std::size_t> per_facility;
  for (const auto& [key, list] : table().allowed_commands) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    // Takes the part between "plugin:" and the bar: in "plugin:store|get" the bar is at 12, so 12
    // - 7 = 5 characters give "store". A key without a bar would be counted under its whole
    // remainder and show up as an extra facility.
    ++per_facility[key.substr(7, key.find('|') - 7)];
  }
  EXPECT_EQ(per_facility, (std::map<std::string, std::size_t>{
                              {"app", 7},    {"autostart", 3}, {"event", 4},  {"fs", 9},     {"http", 5},
                              {"image", 5},  {"log", 1},       {"menu", 22},  {"opener", 3}, {"os", 7},
                              {"path", 8},   {"resources", 1}, {"store", 14}, {"tray", 11},  {"updater", 4},
                              {"webview", 9}, {"window", 41}}));
}

TEST(PermissionTable, SampleKeysHaveTheirGrants) {
  // Per key: the window globs of each grant in order (3 entries each).
  struct Case {
    const char* key;
    std::vector<std::vector<std::string>> grants;
  } cases[] = {
      {"plugin:store|get", {all_windows}},
      {"plugin:event|listen", {all_windows, all_windows}},
      {"plugin:event|emit_to", {all_windows}},
      {"plugin:window|is_maximized", {all_windows, all_windows, all_windows}},
      {"plugin:window|minimize", {all_windows}},
      {"plugin:fs|read_file", {all_windows, all_windows, app_windows, app_windows}},
      {"plugin:fs|read_text_file", {all_windows, app_windows, app_windows}},
      {"plugin:fs|exists", {all_windows, app_windows}},
      {"plugin:os|platform", {all_windows, app_windows}},
      {"plugin:log|log", {all_windows, app_windows}},
      {"plugin:updater|download_and_install", {app_windows}},
      {"plugin:autostart|is_enabled", {app_windows}},
      {"plugin:app|version", {all_windows}},
      {"plugin:app|shell_version", {all_windows}},
      {"plugin:menu|set_as_help_menu_for_nsapp", {all_windows}},
      {"plugin:http|fetch", {all_windows, all_windows}},
      {"plugin:http|fetch_read_body", {all_windows}},
  };
  for (const auto& c : cases) {
    auto it = table().allowed_commands.find(c.key);
    ASSERT_NE(it, table().allowed_commands.end()) << c.key;
    // Must hold before the loop, which reads the first entry of each group. Looking at that one is
    // enough, since the entries of a group are checked to be alike above.
    ASSERT_EQ(it->second.size(), c.grants.size() * 3) << c.key;
    for (std::size_t g = 0; g < c.grants.size(); ++g) EXPECT_EQ(globs(it->second[g * 3]), c.grants[g]) << c.key << " grant " << g;
  }
  // These names must stay out of the table, as a key that is missing is refused for every window.
  for (const char* absent : {"plugin:window|unminimize", "plugin:window|set_title", "open_home_page",
                             "plugin:store|get_value", "plugin:fs|write_file"})
    EXPECT_FALSE(table().allowed_commands.contains(absent)) << absent;
}

// The expected ids are listed per grant and looked up with i / 3. For read_file, entries 3 to 5
// belong to grant 1 and must all carry scope 2.
TEST(PermissionTable, OnlyTheFiveScopedGrantsCarryScopes) {
  struct Case {
    const char* key;
    std::vector<std::optional<std::uint64_t>> scope_per_grant;
  } cases[] = {
      {"plugin:opener|open_path", {1}},
      {"plugin:fs|read_file", {std::nullopt, 2, std::nullopt, 4}},
      {"plugin:http|fetch", {std::nullopt, 3}},
      {"plugin:fs|read_text_file", {std::nullopt, std::nullopt, 5}},
  };
  std::size_t scoped_entries = 0;
  for (const auto& [key, list] : table().allowed_commands)
    for (const auto& e : list) scoped_entries += e.scope_id.has_value();
  // Five scoped grants of 3 entries. As the cases below account for all 15, no other key can carry
  // a scope.
  EXPECT_EQ(scoped_entries, 15u);
  for (const auto& c : cases) {
    const auto& list = table().allowed_commands.at(c.key);
    ASSERT_EQ(list.size(), c.scope_per_grant.size() * 3) << c.key;
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].scope_id, c.scope_per_grant[i / 3]) << c.key << " entry " << i;
  }
}

TEST(PermissionTable, ScopeValues) {
  const auto& s = table().command_scopes;
  EXPECT_EQ(allow_texts(s.at(1), "path"),
            (std::vector<std::string>{"$APPLOCALDATA/**", "$DOCUMENT/**", "$HOME/**", "$TEMP/**", "/tmp/**"}));
  // Three separate ids hold the same list of paths, so a call that matches two of them receives
  // each path twice.
  for (std::uint64_t id : {2, 4, 5}) EXPECT_EQ(allow_texts(s.at(id), "path"), file_reads) << "scope " << id;

  auto urls = allow_texts(s.at(3), "url");
  // The positions up to 22 are used as indexes below, so a shorter list has to end the test.
  ASSERT_EQ(urls.size(), 22u);
  struct Fixed {
    std::size_t position;  // from 1
    const char* url;
  } fixed[] = {{1, "http://127.0.0.1:18789"}, {2, "http://*"},   {3, "http://*:*"},  {4, "http://127.0.0.1:*"},
               {5, "http://localhost:18789"}, {6, "http://localhost:*"}, {8, "https://*"}, {9, "https://*:*"}};
  for (const auto& f : fixed) EXPECT_EQ(urls[f.position - 1], f.url) << "position " << f.position;
  for (std::size_t i : {7, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22}) {
    const std::string& u = urls[i - 1];
    EXPECT_TRUE(u.starts_with("https://") && u.ends_with("/*")) << "position " << i << ": " << u;
    EXPECT_TRUE(UrlPattern::compile(u).has_value()) << u;
  }
  // Index 19 is position 20 in the counting from 1 used above.
  EXPECT_EQ(urls[19], "https://*.kestro.ai/*");

  for (const auto& [id, values] : s) EXPECT_TRUE(values.deny.empty()) << "scope " << id;

  // The global fs scope holds the whole list twice in a row, 16 values, and not each value doubled
  // in place.
  std::vector<std::string> twice = file_reads;
  twice.insert(twice.end(), file_reads.begin(), file_reads.end());
  EXPECT_EQ(allow_texts(table().global_scopes.at("fs"), "path"), twice);
  EXPECT_EQ(allow_texts(table().global_scopes.at("opener"), "url"),
            (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  for (const auto& [name, values] : table().global_scopes) EXPECT_TRUE(values.deny.empty()) << name;
}
