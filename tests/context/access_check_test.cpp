/*
 * Exercises the command access check at three depths: the origin test alone, the selection of
 * grant entries for a key, window label and origin, and the callable that the shell runs before it
 * hands a call to a facility. The cases read the shared permission table from the test support,
 * and a test that needs other grants changes a copy of its own. A granted call yields pointers to
 * the matching entries, or the command and global scopes gathered from them; a refused one yields
 * an empty result. The last test sends calls through a headless app to show that the same verdicts
 * decide what the facilities receive.
 */
#include <gtest/gtest.h>

#include "context/access_check.hpp"
#include "permission_test_support.hpp"
#include "support/headless_app.hpp"

using namespace kestro::context;
using kestro::util::Json;
using context_test::file_reads;
using context_test::table;

namespace {

constexpr const char* local = "kestro://localhost";

std::vector<std::string> values_of(const std::vector<Json>& values) {
  std::vector<std::string> out;
  for (const Json& v : values) out.push_back(v.begin().value().get<std::string>());
  return out;
}

// The first list is taken by value and extended, so shared lists such as file_reads stay as they
// are.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(AccessCheck, LocalOriginIsOurSchemeOnly) {
  struct Case {
    const char* origin;
    bool local;
  } cases[] = {
      {"kestro://localhost", true},
      {"kestro://localhost/", true},
      {"kestro://localhost/home.html#/chat", true},
      {"kestro://localhost.evil.example", false},
      {"kestro://localhostx", false},
      {"http://kestro.localhost", false},
      {"http://localhost:1420", false},
      {"https://evil.example", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_origin(c.origin), c.local) << c.origin;
}

// A call is granted when one entry of its key matches both the window label and the origin.
// Scheme, host and port must all agree, so port 1421 and https on port 1420 are refused. In the
// address with two "@" signs the host is what follows the last one, evil.example, and not
// localhost. Labels are matched whole: the glob "main" does not cover "mainx".
TEST(AccessCheck, GrantsByKeyWindowAndOrigin) {
  struct Case {
    const char* key;
    const char* window;
    const char* origin;
    bool granted;
  } cases[] = {
      // Our pages and the development server, on any path.
      {"plugin:store|get", "home_panel", local, true},
      {"plugin:store|get", "main", "http://localhost:1420", true},
      {"plugin:store|get", "main", "http://localhost:1420/", true},
      {"plugin:store|get", "login_panel", "http://localhost:1420/loginstart.html#/login", true},
      {"plugin:store|get", "home_panel", "http://127.0.0.1:1420/home.html?x=1", true},
      {"plugin:updater|check", "main", "http://127.0.0.1:1420/deep/route", true},
      // Any other origin gets nothing.
      {"plugin:store|get", "home_panel", "https://evil.example", false},
      {"plugin:store|get", "home_panel", "http://localhost:1421", false},
      {"plugin:store|get", "home_panel", "https://localhost:1420", false},
      {"plugin:store|get", "home_panel", "http://localhost.evil.example:1420", false},
      {"plugin:store|get", "home_panel", "http://kestro.localhost", false},
      {"plugin:store|get", "home_panel", "kestro://localhost.evil.example", false},
      {"plugin:store|get", "home_panel", "", false},
      {"plugin:log|log", "main", "http://user@localhost:1420@evil.example/", false},
      // A window outside the three application windows.
      {"plugin:store|get", "update_window", local, true},
      {"plugin:window|is_maximized", "update_window", local, true},
      {"plugin:fs|read_text_file", "update_window", local, true},
      {"plugin:os|platform", "update_window", local, true},
      {"plugin:updater|check", "update_window", local, false},
      {"plugin:updater|download", "update_window", local, false},
      {"plugin:updater|download_and_install", "update_window", local, false},
      {"plugin:updater|install", "update_window", local, false},
      {"plugin:autostart|enable", "update_window", local, false},
      {"plugin:autostart|disable", "update_window", local, false},
      {"plugin:autostart|is_enabled", "update_window", local, false},
      {"plugin:autostart|enable", "mainx", local, false},
      {"plugin:updater|install", "home_panel", local, true},
      {"plugin:autostart|is_enabled", "login_panel", local, true},
      {"plugin:autostart|enable", "main", "http://localhost:1420", true},
      // Keys the table does not hold, from every window.
      {"plugin:window|unminimize", "home_panel", local, false},
      {"plugin:window|set_title", "main", local, false},
      {"plugin:store|get_value", "main", local, false},
      {"open_home_page", "login_panel", local, false},
      // In the table though no facility answers them.
      {"plugin:fs|scope-app-index", "update_window", local, true},
      {"plugin:fs|scope-app-recursive", "main", local, true},
  };
  for (const auto& c : cases) {
    // The same label serves as both label arguments, so these cases say nothing about a call where
    // the two differ.
    auto selected = check_command_access(table(), c.key, c.window, c.window, c.origin);
    EXPECT_EQ(selected.has_value(), c.granted) << c.key << " from " << c.window << " at \"" << c.origin << "\"";
  }
}

TEST(AccessCheck, SelectsEveryMatchingEntryInTableOrder) {
  const auto& list = table().allowed_commands.at("plugin:fs|read_file");
  struct Case {
    const char* window;
    const char* origin;
    std::vector<std::size_t> entries;  // indexes into the key's list
  } cases[] = {
      {"home_panel", local, {0, 3, 6, 9}},
      {"home_panel", "http://localhost:1420/home.html", {1, 4, 7, 10}},
      {"main", "http://127.0.0.1:1420", {2, 5, 8, 11}},
      {"update_window", local, {0, 3}},
  };
  for (const auto& c : cases) {
    auto selected = check_command_access(table(), "plugin:fs|read_file", c.window, c.window, c.origin);
    ASSERT_TRUE(selected) << c.window << " at " << c.origin;
    std::vector<std::size_t> got;
    // The selected pointers lead into the table's own vector, so subtracting its start gives the
    // index. This holds only while list is a reference into the very table that was passed to the
    // check.
    for (const GrantEntry* e : *selected) got.push_back(static_cast<std::size_t>(e - list.data()));
    EXPECT_EQ(got, c.entries) << c.window << " at " << c.origin;
  }
}

// The command scope joins the scopes of the matching entries in order, and the global scope is
// chosen by the facility's name in the key. For read_file, home_panel reaches scopes 2 and 4 while
// update_window reaches scope 2 alone. A grant without a scope id adds nothing, hence the empty
// command list for read_text_file from update_window. The http and store facilities have no global
// scope.
TEST(AccessCheck, ScopesOfGrantedCalls) {
  const auto scope1 = std::vector<std::string>{"$APPLOCALDATA/**", "$DOCUMENT/**", "$HOME/**", "$TEMP/**", "/tmp/**"};
  const auto opener = std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"};
  const auto fs_global = concat(file_reads, file_reads);
  // 3 is the scope's id, which is the key of the map, and not a position.
  const auto& fetch_urls = table().command_scopes.at(3).allow;
  struct Case {
    const char* key;
    const char* window;
    const char* origin;
    std::vector<std::string> command;
    std::vector<std::string> global;
  } cases[] = {
      // Scopes 2 and 4, then the 16 values of the global scope.
      {"plugin:fs|read_file", "home_panel", local, concat(file_reads, file_reads), fs_global},
      {"plugin:fs|read_file", "update_window", local, file_reads, fs_global},
      {"plugin:fs|read_text_file", "update_window", local, {}, fs_global},
      {"plugin:fs|read_text_file", "login_panel", local, file_reads, fs_global},
      {"plugin:fs|exists", "main", local, {}, fs_global},
      {"plugin:opener|open_path", "update_window", local, scope1, opener},
      {"plugin:opener|open_path", "home_panel", "http://localhost:1420", scope1, opener},
      {"plugin:opener|open_url", "home_panel", local, {}, opener},
      {"plugin:http|fetch", "update_window", local, values_of(fetch_urls), {}},
      {"plugin:http|fetch_send", "home_panel", local, {}, {}},
      {"plugin:store|set", "main", local, {}, {}},
  };
  auto check = make_access_check(std::make_shared<PermissionTable>(table()));
  for (const auto& c : cases) {
    auto scopes = check(c.key, c.window, c.origin);
    // Must stop the test on a refusal, since the next lines dereference the result.
    ASSERT_TRUE(scopes) << c.key << " from " << c.window;
    EXPECT_EQ(values_of(scopes->command.allow), c.command) << c.key << " from " << c.window;
    EXPECT_EQ(values_of(scopes->global.allow), c.global) << c.key << " from " << c.window;
    EXPECT_TRUE(scopes->command.deny.empty() && scopes->global.deny.empty()) << c.key;
  }
  // The fetch case takes its expected list from the table itself, so it would still pass if
  // addresses were lost; the count catches that.
  EXPECT_EQ(fetch_urls.size(), 22u);
  EXPECT_FALSE(check("plugin:http|fetch", "home_panel", "https://evil.example"));
}

TEST(AccessCheck, ADenialWinsOverAGrant) {
  // Works on a copy, because the other tests read the same table and must not see the added
  // denial.
  PermissionTable t = table();
  auto& grant = t.allowed_commands.at("plugin:store|get").front();
  // The denial borrows the context of the key's first grant, which is the local one. It therefore
  // hits only local calls from labels that start with "update_": home_panel keeps its grant, and
  // so does update_window when it calls from the development server.
  t.denied_commands["plugin:store|get"].push_back(GrantEntry{std::nullopt, {LabelGlob("update_*")}, {}, grant.context});
  EXPECT_FALSE(check_command_access(t, "plugin:store|get", "update_window", "update_window", local));
  EXPECT_TRUE(check_command_access(t, "plugin:store|get", "home_panel", "home_panel", local));
  EXPECT_TRUE(check_command_access(t, "plugin:store|get", "update_window", "update_window", "http://localhost:1420"));
}

// The check as the shell runs it: refused calls never reach the facility,
// granted ones arrive with their scopes.
TEST(AccessCheck, GatesTheShellsFacilityCalls) {
  kestro::testing::HeadlessApp h;
  std::vector<std::string> reached;
  std::vector<std::size_t> command_scope_sizes;
  // The unminimize facility is registered although the table has no such key. Its absence from the
  // recorded calls then shows that the check stopped the call, not that there was nobody to answer
  // it.
  for (const char* key : {"plugin:store|get", "plugin:fs|read_file", "plugin:window|unminimize"})
    h.app().facilities().add(key, [&](kestro::shell::FacilityCall& call) {
      reached.push_back(call.key + " " + call.label);
      command_scope_sizes.push_back(call.scopes.command.allow.size());
      call.responder.resolve(Json(true));
    });
  // Installed before the first call is made, so that every call below passes through the check.
  h.app().set_access_check(make_access_check(std::make_shared<PermissionTable>(table())));
  h.start();

  struct Case {
    const char* key;
    const char* window;
    const char* origin;
    const char* error;  // empty: granted
  } cases[] = {
      {"plugin:store|get", "home_panel", local, ""},
      {"plugin:store|get", "home_panel", "http://127.0.0.1:1420/home.html", ""},
      {"plugin:store|get", "home_panel", "https://evil.example", "Command plugin:store|get not allowed by ACL"},
      {"plugin:fs|read_file", "home_panel", local, ""},
      {"plugin:window|unminimize", "main", local, "Command plugin:window|unminimize not allowed by ACL"},
  };
  for (const auto& c : cases) {
    auto answer = h.page(c.window, c.origin).invoke(c.key, Json::object());
    EXPECT_EQ(answer.ok, std::string(c.error).empty()) << c.key << " at " << c.origin;
    // A granted call must also leave the error text empty, which is why the same column serves
    // both outcomes.
    EXPECT_EQ(answer.error(), c.error) << c.key << " at " << c.origin;
  }
  // Three of the five calls get through, in the order in which they were made.
  EXPECT_EQ(reached, (std::vector<std::string>{"plugin:store|get home_panel", "plugin:store|get home_panel",
                                               "plugin:fs|read_file home_panel"}));
  // The store grants carry no scope, so both calls arrive with 0 values. For read_file, scopes 2
  // and 4 bring 8 values each, 16 together.
  EXPECT_EQ(command_scope_sizes, (std::vector<std::size_t>{0, 0, 16}));
}
