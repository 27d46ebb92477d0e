/*
 * Checks how on_download_base rewrites an address when the environment variable named by
 * download_base_env is set, unset or empty. Unset and empty both leave the address as built.
 */
#include "core/maker_addresses.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/test_env.hpp"

namespace kestro::core {
namespace {

// A built address keeps its path, query and fragment under the stand-in's
// base; its own host and port are replaced whole.
TEST(MakerAddresses, ABuiltAddressMovesUnderTheDownloadBaseOverride) {
  struct Case {
    std::optional<std::string> base;
    std::string built;
    std::string expected;
  } cases[] = {
      {std::nullopt, "https://download.example/kestro/updates/latest.json", "https://download.example/kestro/updates/latest.json"},
      {"", "https://download.example/a", "https://download.example/a"},
      {"http://127.0.0.1:4000", "https://download.example:8443/kestro/updates/latest.json",
       "http://127.0.0.1:4000/kestro/updates/latest.json"},
      {"http://127.0.0.1:4000//", "https://download.example/a?b=c", "http://127.0.0.1:4000/a?b=c"},
      {"http://127.0.0.1:4000", "https://download.example?b=c", "http://127.0.0.1:4000?b=c"},
      {"http://127.0.0.1:4000", "https://download.example", "http://127.0.0.1:4000"},
  };
  for (const auto& c : cases) {
    // The base reaches the function only through the environment, so it has to be set before the
    // call.
    testing::ScopedEnv base(download_base_env, c.base);
    EXPECT_EQ(on_download_base(c.built), c.expected) << c.base.value_or("(unset)") << " " << c.built;
  }
}

}  // namespace
}  // namespace kestro::core
