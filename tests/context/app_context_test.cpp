/*
 * Generates the application context from the embedded assets and compares its configuration,
 * package data, icon, permissions and assets with the build settings and with fixed values. The
 * context is built once, on first use, and then shared read-only by the AppContext tests. The
 * BigStack test covers the helper that runs work on a thread with a larger stack, and generates a
 * second context there.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

#include "build_settings.hpp"
#include "context/app_context.hpp"
#include "context/big_stack.hpp"

using namespace kestro;
using namespace kestro::context;

namespace {

// The function-local static is initialised on the first call, so the tests can run in any order or
// alone.
const AppContext& app_context() {
  static const AppContext c = [] {
    auto built = generate_app_context(embedded_assets());
    // EXPECT is used because the ASSERT macros return without a value, which does not compile in a
    // lambda that returns a context.
    EXPECT_TRUE(built) << built.error();
    return std::move(*built);
  }();
  return c;
}

}  // namespace

// The first three checks tie the context to the build settings; the literals then pin the settings
// themselves. A new version number has to be entered here and in the PackageInformation test.
TEST(AppContext, IdentityComesFromTheBuild) {
  const auto& c = app_context().config;
  EXPECT_EQ(c.product_name, build::product_name);
  EXPECT_EQ(c.identifier, build::identifier);
  EXPECT_EQ(c.version, build::version);
  EXPECT_EQ(c.product_name, "Kestro");
  EXPECT_EQ(c.version, "1.1.2");
  EXPECT_EQ(c.identifier, "com.kestro.ai");
}

TEST(AppContext, OneHiddenFramelessMainWindow) {
  const auto& windows = app_context().config.windows;
  // Has to stop the test on failure, because the next line takes element 0.
  ASSERT_EQ(windows.size(), 1u);
  const shell::WindowOptions& w = windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "KestroAI");
  EXPECT_EQ(w.size.width, 100.0);
  EXPECT_EQ(w.size.height, 100.0);
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_FALSE(w.background_throttling);
  // The rest keep the shell's defaults.
  shell::WindowOptions defaults;
  // Compared with a default-constructed object instead of literals, so a changed shell default
  // does not fail this test.
  EXPECT_EQ(w.resizable, defaults.resizable);
  EXPECT_EQ(w.focus, defaults.focus);
  EXPECT_EQ(w.always_on_top, defaults.always_on_top);
  EXPECT_EQ(w.skip_taskbar, defaults.skip_taskbar);
  EXPECT_FALSE(w.position);
}

TEST(AppContext, SecurityAndBuildEntries) {
  const auto& c = app_context().config;
  EXPECT_FALSE(c.content_security_policy);
  EXPECT_FALSE(c.freeze_prototype);
  EXPECT_TRUE(c.global_api);
  // Vectors compare element by element, so the order of the entries counts as well as their
  // content.
  EXPECT_EQ(c.asset_protocol_scope, (std::vector<std::string>{"$TEMP/**", "/tmp/**", "$HOME/**", "$DOCUMENT/**",
                                                              "$DOWNLOAD/**", "$DESKTOP/**", "$PICTURE/**"}));
  EXPECT_EQ(c.dev_url, "http://localhost:1420/");
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                      "icons/icon.icns", "icons/icon.ico"}));
}

TEST(AppContext, UpdaterSettings) {
  const auto& plugins = app_context().config.plugins;
  ASSERT_EQ(plugins.size(), 1u);
  const auto& updater = plugins.at("updater");
  // Comparing the dumped text also fixes the order of the keys, which ordered JSON keeps as
  // inserted. The inner braces around the endpoint make an array with one element, the one read
  // below as endpoints[0].
  EXPECT_EQ(updater.dump(),
            util::OrderedJson({{"endpoints", {std::string(build::updater_endpoint)}},
                               {"pubkey", std::string(build::updater_pubkey)},
                               {"windows", {{"installMode", "passive"}}}})
                .dump());
  std::string endpoint = updater["endpoints"][0];
  EXPECT_TRUE(endpoint.ends_with("/kestro/updates/latest.json")) << endpoint;
}

TEST(AppContext, PackageInformation) {
  const auto& p = app_context().package;
  EXPECT_EQ(p.name, "Kestro");
  EXPECT_EQ(p.package_name, "Kestro");
  EXPECT_EQ(p.authors, "you");
  // With the last two fields empty, to_string must give plain "1.1.2", with no suffix or separator
  // after the patch number.
  EXPECT_EQ(p.version, (SemanticVersion{1, 1, 2, "", ""}));
  EXPECT_EQ(p.version.to_string(), app_context().config.version);
}

TEST(AppContext, DefaultIcon) {
  const Icon& icon = app_context().default_icon;
  ASSERT_EQ(icon.width, 48u);
  ASSERT_EQ(icon.height, 48u);
  // 48 x 48 pixels of 4 bytes each make 9216. The pixel helper below does no range check, so the
  // three size checks must end the test when they fail.
  ASSERT_EQ(icon.rgba.size(), 9216u);
  // Rows follow each other from the top, four bytes per pixel in the order red, green, blue,
  // alpha. Pixel (16, 24) starts at (24 * 48 + 16) * 4 = 4672.
  auto pixel = [&](int x, int y) { return &icon.rgba[(static_cast<std::size_t>(y) * 48 + x) * 4]; };
  struct Case {
    int x, y;
    const char* what;
    bool opaque;
  } cases[] = {
      {0, 0, "top-left corner", false},   {47, 0, "top-right corner", false},
      {0, 47, "bottom-left corner", false}, {47, 47, "bottom-right corner", false},
      {24, 4, "top edge", true},          {4, 24, "left edge", true},
      {16, 24, "the K's stem", true},     {24, 24, "the centre", true},
  };
  for (const auto& c : cases) {
    const std::uint8_t* p = pixel(c.x, c.y);
    if (c.opaque) {
      EXPECT_EQ(p[3], 255) << c.what;
    } else {
      EXPECT_EQ(p[3], 0) << c.what;
    }
  }
  // A white glyph on a coloured ground.
  const std::uint8_t* stem = pixel(16, 24);
  const std::uint8_t* ground = pixel(8, 24);
  EXPECT_EQ(std::vector<int>(stem, stem + 3), (std::vector<int>{255, 255, 255}));
  EXPECT_GT(ground[2], ground[0]) << "the ground is blue";
}

TEST(AppContext, CarriesThePermissionTableAndTheAssets) {
  EXPECT_EQ(app_context().permissions.allowed_commands.size(), 154u);
  // Equal addresses show that the context refers to the embedded entries themselves and not to a
  // copy of them.
  EXPECT_EQ(app_context().assets.entries.data(), embedded_assets().entries.data());
  EXPECT_TRUE(app_context().assets.read("/index.html"));
}

TEST(BigStack, RunsTheWorkOnAThreadWithAnEightMebibyteStack) {
  const auto caller = std::this_thread::get_id();
  auto result = run_on_big_stack([&] {
    pthread_attr_t attr;
    std::size_t size = 0;
    // Asks for the attributes of the running thread, a GNU extension. If that fails, size stays 0
    // and the stack check below fails with it. Attributes that were obtained have to be destroyed.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
    }
    return std::pair{std::this_thread::get_id() != caller, size};
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->first) << "ran on the caller's thread";
  // A lower bound is enough, since the system may give a thread a little more than was asked for.
  EXPECT_GE(result->second, big_stack_bytes);

  int runs = 0;
  // Work without a result is accepted too. Reading runs right afterwards relies on the helper
  // returning only when the work has finished.
  auto done = run_on_big_stack([&] { ++runs; });
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(runs, 1);

  // Two results are nested here: the outer one tells whether the thread ran, the inner one whether
  // the generation succeeded.
  auto built = run_on_big_stack([] { return generate_app_context(embedded_assets()); });
  ASSERT_TRUE(built);
  EXPECT_TRUE(built->has_value());
}
