#include <gtest/gtest.h>

#include "updates/version_order.hpp"

namespace kestro::updates {
namespace {

TEST(VersionOrder, NewerFollowsSemanticVersionPrecedence) {
  struct Case {
    const char* release;
    const char* running;
    const char* newer;  // the normalised version when newer, "" when not
  } cases[] = {
      {"1.2.0", "1.1.2", "1.2.0"},
      {"1.1.2", "1.1.2", ""},
      {"1.1.1", "1.1.2", ""},
      {"v1.2.0", "1.1.2", "1.2.0"},
      {"1.1.10", "1.1.9", "1.1.10"},  // numbers, not texts
      {"2.0.0", "1.99.99", "2.0.0"},
      {"1.1.2-beta", "1.1.2", ""},  // a pre-release comes before its release
      {"1.1.3-beta", "1.1.2", "1.1.3-beta"},
      {"1.2.0-alpha.10", "1.2.0-alpha.9", "1.2.0-alpha.10"},
      {"1.2.0-alpha.beta", "1.2.0-alpha.1", "1.2.0-alpha.beta"},  // alphanumeric after numeric
      {"1.2.0-alpha.1", "1.2.0-alpha", "1.2.0-alpha.1"},  // more identifiers sort later
      {"1.2.0-rc.1", "1.2.0-beta.11", "1.2.0-rc.1"},
      {"1.1.2+build.5", "1.1.2", ""},  // build metadata plays no part
      {"1.2.0+build.5", "1.1.2", "1.2.0+build.5"},
  };
  for (const auto& c : cases) {
    auto newer = newer_release(c.release, c.running);
    ASSERT_TRUE(newer) << c.release << " vs " << c.running << ": " << newer.error();
    EXPECT_EQ(newer->value_or(""), c.newer) << c.release << " vs " << c.running;
  }
}

TEST(VersionOrder, RefusesWhatIsNoVersion) {
  for (const char* release : {"", "latest", "1.2", "V1.2.0", "vv1.2.0", "1.2.0 ", "01.2.0"})
    EXPECT_FALSE(newer_release(release, "1.1.2")) << '"' << release << '"';
}

}  // namespace
}  // namespace kestro::updates
