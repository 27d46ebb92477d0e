/*
 * Checks how the gateway's port, webhook secret and token are read from a JSON configuration file
 * in the profile folder. The three readers share that file but treat trouble differently: port and
 * secret fall back to their defaults without a word, while the token reader reports a file it
 * cannot read or parse. Values of the wrong type count as absent for all three. Further tests
 * cover which environment variable names the profile folder and that the token command sees
 * changes to the file between calls.
 */
#include "bridge/gateway_settings.hpp"

#include "bridge_test_support.hpp"
#include "build_settings.hpp"

using namespace bridge_test;
using kestro::bridge::get_gateway_token;
using kestro::bridge::read_gateway_port;
using kestro::bridge::read_webhook_secret;

namespace {

// Taken from the build settings, so the expectations follow whatever default the build was given.
const std::string default_secret(kestro::build::default_webhook_secret);

// What the token command answers: a token, none, or an error text.
struct Token {
  // With both members empty the reader is expected to succeed and to say that there is no token,
  // which is different from an error.
  std::optional<std::string> value;
  std::optional<std::string> error;
};
Token none() { return {}; }
Token token(std::string v) { return {std::move(v), {}}; }
Token failure(std::string e) { return {{}, std::move(e)}; }

// Reads the token under the environment and file in force at the call, so the caller's profile
// must still be alive. A failed ASSERT ends this helper, and the caller's loop goes on to its next
// row.
void expect_token(const Token& expected, const char* name) {
  auto got = get_gateway_token();
  if (expected.error) {
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error(), *expected.error) << name;
    return;
  }
  ASSERT_TRUE(got) << name << ": " << got.error();
  // Compares optional with optional, so a missing token matches only an expected none, not an
  // empty string.
  EXPECT_EQ(*got, expected.value) << name;
}

// Each row writes one file text and asks all three readers. The broken files hold a port or secret
// that a lenient reader could still pick out, so they also show that nothing is taken from a file
// that fails to parse.
TEST(GatewaySettings, ValuesTakenFromTheFileOrTheirDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file at all
    // An unsigned integer is cut to its low 16 bits: 70000 - 65536 = 4464, 65536 gives 0, and
    // 18446744073709551615, all ones, gives 65535. One more no longer fits 64 bits and falls back
    // to 18789, as do negative numbers, -0, fractions, exponents and texts.
    std::uint16_t port;
    // An empty string in the file is a value of its own and does not bring back the default; a
    // number does.
    std::string secret;
    // Error positions count from column 1 and name the character that could not be accepted. In
    // the trailing comma row the comma is column 26 and the brace after it column 27, which is the
    // one reported.
    Token token;
  } cases[] = {
      {"no file", std::nullopt, 18789, default_secret, none()},
      {"all three", R"({"gateway":{"port":18790,"auth":{"token":"t-1"}},"webhook":{"secret":"s3"}})", 18790, "s3",
       token("t-1")},
      {"port past 16 bits keeps its low bits", R"({"gateway":{"port":70000}})", 4464, default_secret, none()},
      {"port 65536 is 0", R"({"gateway":{"port":65536}})", 0, default_secret, none()},
      {"largest 64-bit port", R"({"gateway":{"port":18446744073709551615}})", 65535, default_secret, none()},
      {"port of 2^64 is no plain integer", R"({"gateway":{"port":18446744073709551616}})", 18789, default_secret,
       none()},
      {"negative port", R"({"gateway":{"port":-1}})", 18789, default_secret, none()},
      {"minus zero", R"({"gateway":{"port":-0}})", 18789, default_secret, none()},
      {"port with a fraction", R"({"gateway":{"port":18790.0}})", 18789, default_secret, none()},
      {"port with an exponent", R"({"gateway":{"port":1e3}})", 18789, default_secret, none()},
      {"port as a text", R"({"gateway":{"port":"18790"}})", 18789, default_secret, none()},
      {"port null", R"({"gateway":{"port":null}})", 18789, default_secret, none()},
      {"gateway not an object", R"({"gateway":[18790]})", 18789, default_secret, none()},
      {"top level an array", R"([{"gateway":{"port":18790}}])", 18789, default_secret, none()},
      {"empty secret is a secret", R"({"webhook":{"secret":""}})", 18789, "", none()},
      {"secret as a number", R"({"webhook":{"secret":123456}})", 18789, default_secret, none()},
      {"webhook as a text", R"({"webhook":"s"})", 18789, default_secret, none()},
      {"token null", R"({"gateway":{"auth":{"token":null}}})", 18789, default_secret, none()},
      {"token a number", R"({"gateway":{"auth":{"token":7}}})", 18789, default_secret, none()},
      {"auth a text", R"({"gateway":{"auth":"t"}})", 18789, default_secret, none()},
      {"token with blanks kept", R"({"gateway":{"auth":{"token":"  t 2 "}}})", 18789, default_secret, token("  t 2 ")},
      {"a key given twice keeps the later value", R"({"gateway":{"port":1,"port":2}})", 2, default_secret, none()},
      {"trailing comma", R"({"gateway":{"port":18790},})", 18789, default_secret,
       failure("trailing comma at line 1 column 27")},
      {"comment", "{\"gateway\":{\"port\":18790}} // x", 18789, default_secret,
       failure("trailing characters at line 1 column 28")},
      {"byte-order mark", "\xEF\xBB\xBF{\"gateway\":{\"port\":18790}}", 18789, default_secret,
       failure("expected value at line 1 column 1")},
      {"not UTF-8", "{\"webhook\":{\"secret\":\"\xE9\"}}", 18789, default_secret,
       failure("stream did not contain valid UTF-8")},
      {"empty file", "", 18789, default_secret, failure("EOF while parsing a value at line 1 column 0")},
  };
  for (const auto& c : cases) {
    // A new profile for each row, so no file is left over for the "no file" case or for a later
    // row.
    ProfileFolder profile;
    if (c.file) profile.write_config(*c.file);
    EXPECT_EQ(read_gateway_port(), c.port) << c.name;
    EXPECT_EQ(read_webhook_secret(), c.secret) << c.name;
    expect_token(c.token, c.name);
  }
}

// Something exists at the path but cannot be read as a file. Unlike a missing file, which means no
// token, this is an error for the token; port and secret still take their defaults.
TEST(GatewaySettings, AFolderInPlaceOfTheFile) {
  ProfileFolder profile;
  fs::create_directories(profile.config());
  EXPECT_EQ(read_gateway_port(), 18789);
  EXPECT_EQ(read_webhook_secret(), default_secret);
  expect_token(failure("Is a directory (os error 21)"), "folder");
}

TEST(GatewaySettings, ProfileFolderFromTheEnvironment) {
  kestro::testing::TempFolder tmp;
  const std::string a = (tmp.path() / "a").string(), b = (tmp.path() / "b").string();
  // The two profiles differ in both port and token, so each result tells which folder was read.
  write_bytes(fs::path(a) / ".dezavavi" / "dezavavi.json", R"({"gateway":{"port":1111,"auth":{"token":"A"}}})");
  write_bytes(fs::path(b) / ".dezavavi" / "dezavavi.json", R"({"gateway":{"port":2222,"auth":{"token":"B"}}})");
  struct Case {
    const char* name;
    std::optional<std::string> userprofile, home;
    std::uint16_t port;
    Token token;
  } cases[] = {
      {"USERPROFILE first", a, b, 1111, token("A")},
      {"HOME when USERPROFILE is unset", std::nullopt, b, 2222, token("B")},
      // An empty USERPROFILE is passed over (the gateway's one path rule):
      // taking it would read whatever folder the process runs in.
      {"empty USERPROFILE passed over", "", b, 2222, token("B")},
  };
  for (const auto& c : cases) {
    // Both overrides last for one pass of the loop and have to stay in place until the three reads
    // below are done.
    ScopedEnv p("USERPROFILE", c.userprofile);
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(read_gateway_port(), c.port) << c.name;
    expect_token(c.token, c.name);
    // Neither file has a webhook part, so the default is expected whichever folder is chosen.
    EXPECT_EQ(read_webhook_secret(), default_secret) << c.name;
  }
}

// The command answers the token as the pages see it, reading the file anew each time.
TEST(GatewaySettings, TokenCommandReadsTheFileAtEveryCall) {
  ProfileFolder profile;
  BridgeApp app;
  auto page = app.page("home_panel");
  // No file has been written yet, and the command still succeeds, with null as the answer.
  auto first = page.invoke("get_gateway_token");
  ASSERT_TRUE(first.ok) << first.json;
  EXPECT_EQ(first.json, "null");

  // The page and the app stay the same over all three calls, so an answer kept from the first one
  // would show up here. The quotes in the token also check that it is escaped correctly on the way
  // out.
  profile.write_config(R"({"gateway":{"auth":{"token":"tok \"1\""}}})");
  auto second = page.invoke("get_gateway_token");
  ASSERT_TRUE(second.ok) << second.json;
  EXPECT_EQ(second.value(), Json("tok \"1\""));

  profile.write_config(R"({"gateway":{"auth":{"token":"x"}},})");
  auto third = page.invoke("get_gateway_token");
  EXPECT_FALSE(third.ok);
  // The comma is column 34 and the brace that makes it an error is column 35. The parser's message
  // reaches the page without a prefix.
  EXPECT_EQ(third.error(), "trailing comma at line 1 column 35");
}

}  // namespace
