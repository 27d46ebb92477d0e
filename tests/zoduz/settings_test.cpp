/*
 * Pins the default settings, the environment variable that overrides the download address, the way
 * an application replaces the settings, and the file names built from a version.
 */
#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "zoduz/service_files.hpp"
#include "zoduz/zoduz_settings.hpp"
#include "zoduz_test_support.hpp"

namespace kestro::zoduz {
namespace {

TEST(ZoduzSettings, TheShippedValues) {
  // Unset first, since an override inherited from the shell would change download_base.
  testing::ScopedEnv base("KESTRO_DOWNLOAD_BASE", std::nullopt);
  const auto s = ZoduzSettings::defaults();
  EXPECT_EQ(s.health_url(), "http://127.0.0.1:18925/");
  EXPECT_EQ(s.app_version, build::version);
  EXPECT_EQ(s.os_arch, "windows");
  EXPECT_EQ(s.download_base, build::download_base);
  EXPECT_EQ(s.download_redirects, net::RedirectPolicy::https_only);
  EXPECT_EQ(s.download_low_speed_limit, 1024u) << "a trickling transfer ends; a slow line's does not";
  EXPECT_EQ(s.download_low_speed_time, std::chrono::seconds(60));
  EXPECT_EQ(s.init_tick_interval, std::chrono::milliseconds(500));
  EXPECT_EQ(s.init_tick_limit, 60u);
  EXPECT_EQ(s.env_set_timeout, std::chrono::seconds(5));
  EXPECT_EQ(s.kill_pause, std::chrono::milliseconds(500));
  EXPECT_EQ(s.probe_timeout, std::chrono::seconds(3));
  EXPECT_EQ(s.health_attempts, 30);
  EXPECT_EQ(s.health_pause, std::chrono::seconds(2));
  EXPECT_EQ(s.complete_pause, std::chrono::milliseconds(500));
}

TEST(ZoduzSettings, OnlyTheMakersAddressFollowsTheStandInOverride) {
  struct Case {
    std::optional<std::string> env;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::string(build::download_base)},
      {"", std::string(build::download_base)},
      {"http://127.0.0.1:4000", "http://127.0.0.1:4000"},
      {"http://127.0.0.1:4000//", "http://127.0.0.1:4000"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv base("KESTRO_DOWNLOAD_BASE", c.env);
    const auto s = ZoduzSettings::defaults();
    EXPECT_EQ(s.download_base, c.expected) << c.env.value_or("(unset)");
    EXPECT_EQ(s.port, 18925) << "the service's own address is no maker address";
    EXPECT_EQ(archive_download_url(s.download_base, "1.0.6"), c.expected + "/kestro/zoduz/kestro-windows-1.0.6.zip");
  }
}

TEST(ZoduzSettings, AnApplicationCanCarryItsOwn) {
  kestro::testing::HeadlessApp h;
  EXPECT_EQ(settings_for(h.app()).port, 18925);
  auto custom = std::make_shared<ZoduzSettings>(ZoduzSettings::defaults());
  custom->port = 4242;
  // The settings are looked up at the time of the call, so an object managed after the first
  // lookup still takes effect.
  h.app().manage(custom);
  EXPECT_EQ(settings_for(h.app()).port, 4242);
}

TEST(ServiceFiles, NamesOfAVersion) {
  EXPECT_EQ(version_dir_name("1.0.6"), "kestro-1.0.6");
  EXPECT_EQ(archive_file_name("1.0.6"), "kestro-windows-1.0.6.zip");
  // The suffix is added to the whole file name, so the partial file stays in the archive's folder
  // and ".zip" is kept.
  EXPECT_EQ(part_file_path("/x/kestro-windows-1.0.6.zip"), std::filesystem::path("/x/kestro-windows-1.0.6.zip.part"));
}

}  // namespace
}  // namespace kestro::zoduz
