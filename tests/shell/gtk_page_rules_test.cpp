// The backend's rules for pages that need no display: origins, navigation,
// the bridge's wire format and its scripts.
#include <gtest/gtest.h>

#include "shell/gtk/bootstrap_script.hpp"
#include "shell/gtk/navigation_policy.hpp"
#include "shell/gtk/page_message.hpp"
#include "shell/gtk/page_origin.hpp"
#include "shell/gtk/view_environment.hpp"

namespace kestro::shell::gtk {
namespace {

TEST(GtkPageRules, OriginOfAnAddress) {
  struct Case {
    const char* uri;
    const char* origin;
  };
  // A port is dropped only where it is the scheme's default, 80 for http and 443 for https, so
  // 1420 and 8080 stay. Text without a host, such as about:blank or a data address, gives an empty
  // origin instead of an error.
  const Case cases[] = {
      {"kestro://localhost/index.html", "kestro://localhost"},
      {"kestro://localhost", "kestro://localhost"},
      {"KESTRO://LocalHost/x", "kestro://localhost"},
      {"http://kestro.localhost/x?y#z", "http://kestro.localhost"},
      {"http://localhost:1420/", "http://localhost:1420"},
      {"http://example.com:80/", "http://example.com"},
      {"https://example.com:443/", "https://example.com"},
      {"https://user:pw@example.com/", "https://example.com"},
      {"kestro://evil@localhost/", "kestro://localhost"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"about:blank", ""},
      {"data:text/html,hi", ""},
      {"not an address", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.uri), c.origin) << c.uri;
}

TEST(GtkPageRules, NavigationKeepsOurPagesAndSendsClickedWebLinksOut) {
  const std::vector<std::string> local = {"kestro://localhost"};
  using V = NavigationVerdict;
  struct Case {
    const char* uri;
    bool new_window;
    bool gesture;
    V verdict;
  };
  // A web address leaves through open_externally on a user gesture or a new-window request; with
  // neither it is refused. A gesture does not help the file, mailto, javascript or asset rows, and
  // a local page is refused once it asks for a new window.
  const Case cases[] = {
      {"kestro://localhost/home.html", false, false, V::allow},
      {"kestro://localhost/office.html?x=1", false, true, V::allow},
      {"kestro://other/home.html", false, false, V::refuse},
      {"about:blank", false, false, V::allow},
      {"asset://localhost/%2Ftmp%2Fa.html", false, true, V::refuse},
      {"https://example.com/", false, true, V::open_externally},
      {"http://example.com/", false, false, V::refuse},  // a script or a redirect, not the user
      {"http://kestro.localhost/index.html", false, false, V::refuse},
      {"https://example.com/", true, false, V::open_externally},
      {"kestro://localhost/home.html", true, true, V::refuse},  // pages never make windows
      {"file:///etc/passwd", false, true, V::refuse},
      {"mailto:someone@example.com", false, true, V::refuse},
      {"javascript:alert(1)", false, true, V::refuse},
  };
  // The request is filled by position, and its last two members are both flags, so swapping them
  // would still compile and quietly test other cases.
  for (const auto& c : cases)
    EXPECT_EQ(decide_navigation({c.uri, c.new_window, c.gesture}, local), c.verdict)
        << c.uri << " new_window=" << c.new_window << " gesture=" << c.gesture;
  EXPECT_EQ(decide_navigation({"http://localhost:1420/", false, false}, {"kestro://localhost", "http://localhost:1420"}),
            V::allow)
      << "a configured development origin is ours";
}

TEST(GtkPageRules, PageMessagesNeedTheViewTokenAndAWellFormedCall) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string text;
    bool accepted;
    const char* command;
  };
  // The token must match exactly: a final F for f, or one extra x, is enough to refuse the call.
  // Arguments may be missing or null but not an array, and the command must be a non-empty string.
  const Case cases[] = {
      {R"({"cmd":"get_config","args":{},"token":")" + token + R"("})", true, "get_config"},
      {R"({"cmd":"get_config","token":")" + token + R"("})", true, "get_config"},
      {R"({"cmd":"x","args":null,"token":")" + token + R"("})", true, "x"},
      {R"({"cmd":"get_config","args":{}})", false, ""},
      {R"({"cmd":"get_config","args":{},"token":""})", false, ""},
      {R"({"cmd":"get_config","args":{},"token":"0123456789abcdef0123456789abcdeF"})", false, ""},
      {R"({"cmd":"get_config","args":{},"token":")" + token + R"(x"})", false, ""},
      {R"({"cmd":"get_config","args":[1],"token":")" + token + R"("})", false, ""},
      {R"({"cmd":"","token":")" + token + R"("})", false, ""},
      {R"({"cmd":5,"token":")" + token + R"("})", false, ""},
      {"not json", false, ""},
      {R"(["cmd"])", false, ""},
  };
  for (const auto& c : cases) {
    auto m = parse_page_message(c.text, token);
    EXPECT_EQ(m.has_value(), c.accepted) << c.text;
    // EXPECT_EQ lets the loop go on after a mismatch, so the result is tested before it is
    // dereferenced. The empty commands in the refused rows are never compared.
    if (m) {
      EXPECT_EQ(m->command, c.command) << c.text;
    }
  }
  // Both tokens are empty and would pass a plain equality test, so an empty view token needs a
  // refusal of its own.
  EXPECT_FALSE(parse_page_message(R"({"cmd":"x","token":""})", "")) << "an empty view token accepts nothing";
  // The second argument is already JSON text and goes in unquoted, after the success flag.
  EXPECT_EQ(encode_answer(true, R"({"a":1})"), R"([true,{"a":1}])");
  EXPECT_EQ(encode_answer(false, R"("boom")"), R"([false,"boom"])");
}

TEST(GtkPageRules, ScriptsCarryTheirDataAsLiteralsOnly) {
  const std::string boot = bootstrap_source({"main", "tok\"en", {"kestro://localhost"}, "kestro"});
  // The token passed in holds a bare quote, which must arrive escaped so that it does not end the
  // literal early.
  EXPECT_NE(boot.find(R"("token":"tok\"en")"), std::string::npos);
  EXPECT_TRUE(boot.ends_with(");\n"));
  EXPECT_NE(boot.find("__KESTRO_INTERNALS__"), std::string::npos);
  EXPECT_NE(boot.find(R"("settings":{})"), std::string::npos) << "no settings still gives the pages an object";

  // The pages' settings travel as data too; text that is not a JSON object gives an empty object.
  struct SettingsCase {
    const char* given;
    const char* carried;
  };
  const SettingsCase settings_cases[] = {
      {R"({"cloudBase":"http://127.0.0.1:9/kestro-agi\u2028</script>"})",
       "\"settings\":{\"cloudBase\":\"http://127.0.0.1:9/kestro-agi\u2028</script>\"}"},
      {R"(["not", "an object"])", R"("settings":{})"},
      {"{broken", R"("settings":{})"},
  };
  for (const auto& c : settings_cases) {
    const std::string b = bootstrap_source({"main", "t", {"kestro://localhost"}, "kestro", c.given});
    EXPECT_NE(b.find(c.carried), std::string::npos) << c.given;
  }

  // A payload that tries to close the string and run code stays a string.
  EventDelivery d{7, 3, "ev\"});alert(1);//", R"("</script>\u2028");alert(2);//)"};
  const std::string script = delivery_script(d, {"kestro://localhost"});
  // The event name is a quoted literal, but the payload goes through JSON.parse, so its text is
  // handled as data when the script runs.
  EXPECT_NE(script.find(R"(i.deliver(7,"ev\"});alert(1);//",JSON.parse()"), std::string::npos) << script;
  // The 3 from the delivery is the last argument, and nothing from the payload may follow it.
  EXPECT_TRUE(script.ends_with(",3);})();")) << script;
  // Invalid UTF-8 in a payload does not break the script.
  EXPECT_NO_THROW(delivery_script({1, 0, "e", std::string("\"\xff\""), }, {"kestro://localhost"}));

  EXPECT_EQ(new_view_token().size(), 32u);
  EXPECT_NE(new_view_token(), new_view_token());
}

TEST(GtkPageRules, WindowUrlsResolveToOurOrigin) {
  struct Case {
    const char* url;
    const char* address;
  };
  // A relative name gets exactly one slash, with or without its own, and an empty one means
  // index.html. Full addresses pass unchanged even when foreign, so resolving an address does not
  // say whether it may be visited; decide_navigation does that.
  const Case cases[] = {
      {"index.html", "kestro://localhost/index.html"},
      {"/home.html", "kestro://localhost/home.html"},
      {"", "kestro://localhost/index.html"},
      {"https://example.com/", "https://example.com/"},
      {"about:blank", "about:blank"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_address(c.url, "kestro://localhost"), c.address) << c.url;
}

}  // namespace
}  // namespace kestro::shell::gtk
