// The whole start-up against the fakes, as a user's machine sees it: the
// first start downloads, unpacks, initialises and launches; the next start
// finds everything in place, replaces the running instance and asks the
// download server nothing.
#include <gtest/gtest.h>

#include "fakes/fake_download_server.hpp"
#include "zoduz/startup.hpp"
#include "zoduz_test_support.hpp"

namespace kestro::zoduz {
namespace {

using testing::World;
namespace fs = std::filesystem;

std::vector<nlohmann::json> page_progress(const std::vector<shell::EventDelivery>& deliveries) {
  std::vector<nlohmann::json> out;
  for (const auto& d : deliveries)
    if (d.event == "zoduz-progress") out.push_back(nlohmann::json::parse(d.payload_json));
  return out;
}

TEST(StartZoduzEndToEnd, FirstStartProvisionsAndTheNextTakesTheMarkerPath) {
  World w;
  const std::string route = fakes::service_archive_route("1.0.6");
  fakes::FakeDownloadServer server({{route, fakes::FakeFile{200, testing::service_archive()}}});
  // The maker's address comes from the same override the application honours.
  testing::ScopedEnv base("KESTRO_DOWNLOAD_BASE", server.base_url() + "/");

  auto settings_now = [&] {
    auto s = testing::fast_settings(w.port());
    s.download_base = ZoduzSettings::defaults().download_base;
    return s;
  };

  // First start: the application's own settings come from its managed state.
  w.app().manage(std::make_shared<ZoduzSettings>(settings_now()));
  w.app().run_on_main([&] { w.app().create_window({.label = "login_panel"}); });
  auto page = w.app_holder().page("login_panel");
  page.listen("zoduz-progress");
  page.listen("zoduz-log");

  auto first = testing::run(w.app(), start_zoduz(w.app()));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(w.log().wait_for_complete());
  auto progress = page_progress(testing::page_deliveries_when(page, [](const auto& deliveries) {
    auto p = page_progress(deliveries);
    return !p.empty() && p.back()["stage"] == "complete";
  }));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front()["stage"], "check");
  EXPECT_EQ(progress.back()["stage"], "complete");
  EXPECT_EQ(progress.back()["progress"], 100.0);
  EXPECT_EQ(server.hits(route), 2u) << "one HEAD and one GET";
  EXPECT_TRUE(fs::exists(w.profile() / ".kestro" / "config.json")) << "the service's init leaves its marker";
  EXPECT_TRUE(fs::exists(w.local_data() / "kestro-1.0.6" / "kestro.exe"));
  EXPECT_FALSE(fs::exists(w.local_data() / "kestro-windows-1.0.6.zip"));

  auto runs = testing::recorded_runs(w.record());
  std::vector<std::string> kinds;
  for (const auto& r : runs) kinds.push_back(r["argv"][1].get<std::string>() + (r["argv"][1] == "env" ? " " + r["argv"][3].get<std::string>() : ""));
  EXPECT_EQ(kinds, (std::vector<std::string>{"init", "env HTTP_PROXY", "env HTTPS_PROXY", "env ALL_PROXY", "env NO_PROXY", "app"}));
  const int first_service = runs.back()["pid"].get<int>();

  // Next start of the application on the same folders; the first service still runs.
  w.restart_app();
  w.app().manage(std::make_shared<ZoduzSettings>(settings_now()));
  auto second = testing::run(w.app(), start_zoduz(w.app()));
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(w.log().wait_for_complete());
  EXPECT_EQ(server.hits(route), 2u) << "the marker path asks the download server nothing";

  bool replaced = false, initialised_line = false, init_ran = false;
  for (const auto& e : w.log().events()) {
    replaced = replaced || e.message() == "成功终止进程 PID: " + std::to_string(first_service);
    initialised_line = initialised_line || e.message() == "Kestro 已初始化，直接启动 app";
    init_ran = init_ran || e.stage() == "init";
  }
  EXPECT_TRUE(replaced) << "the first start's service is replaced";
  EXPECT_TRUE(initialised_line);
  EXPECT_FALSE(init_ran);
  EXPECT_TRUE(testing::matches(w.log().events().back(), testing::P("complete", 100, "Kestro 服务启动成功")));
  runs = testing::recorded_runs(w.record());
  ASSERT_EQ(runs.size(), 7u);
  EXPECT_EQ(runs.back()["argv"][1], "app");
}

}  // namespace
}  // namespace kestro::zoduz
