/*
 * Feeds parse_semantic_version tables of texts: an accepted text must give exactly the listed
 * fields and print back unchanged, a refused one must give an error.
 */
#include <gtest/gtest.h>

#include "context/semver.hpp"

using namespace kestro::context;

TEST(SemanticVersion, Parses) {
  struct Case {
    const char* text;
    SemanticVersion version;
  } cases[] = {
      {"1.1.2", {1, 1, 2, "", ""}},
      {"0.0.0", {0, 0, 0, "", ""}},
      {"10.20.30", {10, 20, 30, "", ""}},
      {"1.0.0-alpha", {1, 0, 0, "alpha", ""}},
      {"1.0.0-alpha.1", {1, 0, 0, "alpha.1", ""}},
      {"1.0.0-x-y-z.--", {1, 0, 0, "x-y-z.--", ""}},
      {"1.0.0+20130313144700", {1, 0, 0, "", "20130313144700"}},
      {"1.0.0-beta+exp.sha.5114f85", {1, 0, 0, "beta", "exp.sha.5114f85"}},
      {"1.0.0+build-1", {1, 0, 0, "", "build-1"}},
      {"1.0.0+001", {1, 0, 0, "", "001"}},
      {"18446744073709551615.0.0", {18446744073709551615ull, 0, 0, "", ""}},
  };
  for (const auto& c : cases) {
    auto v = parse_semantic_version(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(*v, c.version) << c.text;
    // Printing must restore the input byte for byte, so build text such as "001" keeps its zeros.
    EXPECT_EQ(v->to_string(), c.text);
  }
}

TEST(SemanticVersion, Refuses) {
  // 18446744073709551616 is one more than a 64-bit unsigned number holds, so an overflowing part
  // is refused, not wrapped to 0; the largest value still parses above.
  for (const char* text : {"", "1", "1.1", "1.1.2.3", "v1.1.2", "01.1.2", "1.01.2", "1.1.02", "1.1.-2", "1.1.2-",
                           "1.1.2+", "1.1.2-01", "1.1.2-a..b", "1.1.2-a_b", "1.1.2+a b", " 1.1.2", "1.1.2 ",
                           "18446744073709551616.0.0", "a.b.c"}) {
    auto v = parse_semantic_version(text);
    EXPECT_FALSE(v) << '"' << text << '"';
  }
}
