/*
 * Checks which manifest address, public key and loopback permission UpdatesSettings::defaults()
 * derives from two environment variables. Each row sets both variables, builds the settings afresh
 * and compares the results with the values built in or overridden.
 */
#include "updates/updates_settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "build_settings.hpp"
#include "support/test_env.hpp"

namespace kestro::updates {
namespace {

// The manifest follows the stand-ins' download base, and their own key is
// taken only while that base is on this machine.
TEST(UpdatesSettings, TheManifestAddressAndKeyFollowALocalStandIn) {
  // Expected values come from the build's own constants, so the rows hold whatever address and key
  // a build carries.
  const std::string built_endpoint(build::updater_endpoint);
  const std::string built_key(build::updater_pubkey);
  const std::string path = "/kestro/updates/latest.json";
  struct Case {
    const char* name;
    // No value and an empty text are separate rows, yet both must give the built-in address. An
    // empty key likewise falls back to the built-in one.
    std::optional<std::string> base;
    std::optional<std::string> key;
    std::string endpoint;
    bool loopback_http;
    std::string pubkey;
  } cases[] = {
      {"no override", std::nullopt, std::nullopt, built_endpoint, false, built_key},
      {"an empty override", "", "STANDIN", built_endpoint, false, built_key},
      {"a local stand-in", "http://127.0.0.1:4000", std::nullopt, "http://127.0.0.1:4000" + path, true, built_key},
      {"a local stand-in with its key", "http://127.0.0.1:4000/", "STANDIN", "http://127.0.0.1:4000" + path, true,
       "STANDIN"},
      {"localhost with its key", "http://localhost:4000", "STANDIN", "http://localhost:4000" + path, true, "STANDIN"},
      {"an empty key", "http://127.0.0.1:4000", "", "http://127.0.0.1:4000" + path, true, built_key},
      {"a remote mirror: its key is refused", "https://mirror.example", "STANDIN", "https://mirror.example" + path,
       false, built_key},
      {"a host that only starts like a local one", "http://127.0.0.1.mirror.example", "STANDIN",
       "http://127.0.0.1.mirror.example" + path, false, built_key},
  };
  for (const auto& c : cases) {
    kestro::testing::ScopedEnv base("KESTRO_DOWNLOAD_BASE", c.base);
    kestro::testing::ScopedEnv key(updater_pubkey_env, c.key);
    // Called while both overrides are in scope, since they last for one row.
    const UpdatesSettings s = UpdatesSettings::defaults();
    EXPECT_EQ(s.updater["endpoints"], util::OrderedJson::array({c.endpoint})) << c.name;
    EXPECT_EQ(s.allow_loopback_http, c.loopback_http) << c.name;
    EXPECT_EQ(s.updater["pubkey"], c.pubkey) << c.name;
    EXPECT_EQ(s.updater["windows"]["installMode"], "passive") << c.name;
  }
}

}  // namespace
}  // namespace kestro::updates
