/*
 * Checks which addresses a compiled UrlPattern admits, which pattern texts compile refuses, and
 * how LabelGlob compares labels. A pattern is compiled first and then asked about raw address
 * text, so a malformed pattern shows up as an error while a malformed address simply fails to
 * match. The tables hold near misses beside the matches, since a pattern that admits too much is
 * as wrong as one that admits too little.
 */
#include <gtest/gtest.h>

#include "context/label_glob.hpp"
#include "context/url_pattern.hpp"

using namespace kestro::context;

TEST(UrlPattern, Matching) {
  struct Case {
    const char* pattern;
    const char* url;
    bool match;
  } cases[] = {
      // A development origin admits every page of its scheme, host and port.
      {"http://localhost:1420", "http://localhost:1420", true},
      {"http://localhost:1420", "http://localhost:1420/", true},
      {"http://localhost:1420", "http://localhost:1420/home.html?x=1#/chat", true},
      {"http://localhost:1420", "http://LOCALHOST:1420/a", true},
      {"http://localhost:1420", "http://localhost:1421/", false},
      {"http://localhost:1420", "http://localhost/", false},
      {"http://localhost:1420", "https://localhost:1420/", false},
      {"http://localhost:1420", "http://127.0.0.1:1420/", false},
      {"http://localhost:1420", "http://localhost.evil.example:1420/", false},
      {"http://localhost:1420/", "http://localhost:1420/deep/path", true},
      // Host and port wildcards.
      {"http://*", "http://example.com/a", true},
      {"http://*", "http://10.0.0.1:8080/", true},
      {"http://*", "https://example.com/", false},
      {"http://*:*", "http://example.com:8080/x", true},
      {"http://127.0.0.1:*", "http://127.0.0.1:18925/api", true},
      {"http://127.0.0.1:*", "http://127.0.0.2:18925/api", false},
      {"http://127.0.0.1:18789", "http://127.0.0.1:18789/v1/chat/completions", true},
      {"http://127.0.0.1:18789", "http://127.0.0.1:18790/", false},
      {"https://*.kestro.ai/*", "https://api.kestro.ai/kestro-agi/x", true},
      {"https://*.kestro.ai/*", "https://a.b.kestro.ai/", true},
      {"https://*.kestro.ai/*", "https://kestro.ai/", false},
      {"https://*.kestro.ai/*", "https://evilkestro.ai/", false},
      {"https://*.kestro.ai/*", "https://kestro.ai.evil.example/", false},
      {"https://api.openai.com/*", "https://api.openai.com/v1/models", true},
      {"https://api.openai.com/*", "https://api.openai.com", true},
      {"https://api.openai.com/*", "https://api.openai.com:443/v1", true},
      {"https://api.openai.com/*", "http://api.openai.com/v1", false},
      // Default ports count as no port.
      {"https://example.com:443", "https://example.com/", true},
      {"http://example.com:80", "http://example.com:8080/", false},
      // Credentials name no host of their own.
      {"https://api.openai.com/*", "https://api.openai.com@evil.example/", false},
      {"https://api.openai.com/*", "https://user:pw@api.openai.com/", true},
      // Paths.
      {"https://example.com/api/*", "https://example.com/api/v1", true},
      {"https://example.com/api/*", "https://example.com/other", false},
      {"https://example.com/exact", "https://example.com/exact", true},
      {"https://example.com/exact", "https://example.com/exact/more", false},
      // Addresses without an authority.
      {"mailto:*", "mailto:someone@example.com", true},
      {"tel:*", "tel:+8610000", true},
      {"mailto:*", "http://example.com/", false},
      {"http://*", "mailto:x@example.com", false},
      // Not addresses at all.
      {"http://*", "not a url", false},
      {"http://*", "", false},
      {"http://*", "http://", false},
  };
  for (const auto& c : cases) {
    auto pattern = UrlPattern::compile(c.pattern);
    // The pattern is dereferenced on the next line, so a compile error has to end the test here.
    ASSERT_TRUE(pattern) << c.pattern << ": " << pattern.error();
    EXPECT_EQ(pattern->matches(c.url), c.match) << c.pattern << " vs " << c.url;
  }
}

// A wildcard inside a host label, after other labels or in the middle of a path is refused, as are
// a query, a fragment, credentials and a port that is not a number.
TEST(UrlPattern, RefusesWhatItCannotMatchFaithfully) {
  for (const char* text : {"", "no-scheme", "://host", "http://", "http://ho*st", "http://*.", "http://a.*.b",
                           "http://host:8x", "http://host/a*b", "http://host/?q=1", "http://host/#frag",
                           "http://user@host/"}) {
    auto pattern = UrlPattern::compile(text);
    EXPECT_FALSE(pattern) << text;
    // error() may be read only when compile failed; a pattern wrongly accepted is already reported
    // above.
    if (!pattern) {
      EXPECT_TRUE(pattern.error().starts_with("invalid URL pattern")) << pattern.error();
    }
  }
}

// "*" may stand for nothing, "?" for exactly one character, and letter case counts. "update_*"
// still needs its underscore, so "update" fails. In "*a*b*" the b has to follow an a: "xxaxxbxx"
// matches, "xxbxxaxx" does not.
TEST(LabelGlob, Matching) {
  struct Case {
    const char* glob;
    const char* label;
    bool match;
  } cases[] = {
      {"*", "main", true},         {"*", "", true},
      {"main", "main", true},      {"main", "main2", false},
      {"main", "Main", false},     {"home_panel", "home_panel", true},
      {"update_*", "update_window", true}, {"update_*", "update", false},
      {"*_panel", "login_panel", true},    {"*_panel", "main", false},
      {"m?in", "main", true},      {"m?in", "maain", false},
      {"*a*b*", "xxaxxbxx", true}, {"*a*b*", "xxbxxaxx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LabelGlob(c.glob).matches(c.label), c.match) << c.glob << " vs " << c.label;
}
