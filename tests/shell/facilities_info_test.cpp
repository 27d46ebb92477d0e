#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/utsname.h>


#include "build_settings.hpp"
#include "facilities_harness.hpp"
#include "support/log_capture.hpp"
#include "shell/facilities/app_facility.hpp"
#include "shell/facilities/os_facility.hpp"

namespace kestro::shell::testing {
namespace {

// What reaches spdlog's default logger while it lives, a line
// "level|text" for each record.
class CapturedLog {
 public:
  std::string text() const {
    std::string out;
    for (const auto& r : capture_.records()) {
      const auto level = spdlog::level::to_string_view(r.level);
      out += std::string(level.data(), level.size()) + "|" + r.text + "\n";
    }
    return out;
  }

 private:
  kestro::testing::LogCapture capture_;
};

TEST(LogFacility, PageRecordsGoToTheApplicationLogAtTheirLevel) {
  struct Case {
    int level;
    const char* line;
  };
  const Case cases[] = {
      {1, "trace|[Kestro WS] ping"}, {2, "debug|[Kestro WS] ping"}, {3, "info|[Kestro WS] ping"},
      {4, "warning|[Kestro WS] ping"}, {5, "error|[Kestro WS] ping"},
  };
  for (const auto& c : cases) {
    FacilityHarness h;
    CapturedLog log;
    auto page = h.page("main");
    auto r = page.invoke("plugin:log|log", {{"level", c.level},
                                            {"message", "[Kestro WS] ping"},
                                            {"location", "connect@http://localhost:1420/src/ws.ts:10:3"},
                                            {"keyValues", Json::object()}});
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(log.text(), std::string(c.line) + "\n") << "level " << c.level;
  }
}

TEST(LogFacility, UnknownLevelsAreRefused) {
  FacilityHarness h;
  auto page = h.page("main");
  for (Json level : {Json(0), Json(6), Json("info")}) {
    auto r = page.invoke("plugin:log|log", {{"level", level}, {"message", "x"}});
    EXPECT_EQ(r.error(), "invalid args `level` for command `plugin:log|log`: " +
                             util::invalid_type_text(level, "a log level from 1 (trace) to 5 (error)"))
        << level.dump();
  }
}

TEST(OsFacility, AnswersThisMachinesFacts) {
  FacilityHarness h;
  auto page = h.page("login_panel");
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(page.invoke("plugin:os|platform").value(), Json("linux"));
  EXPECT_EQ(page.invoke("plugin:os|os_type").value(), Json("linux"));
  EXPECT_EQ(page.invoke("plugin:os|family").value(), Json("unix"));
  EXPECT_EQ(page.invoke("plugin:os|exe_extension").value(), Json(""));
  EXPECT_EQ(page.invoke("plugin:os|arch").value(), Json(std::string(u.machine) == "x86_64" ? "x86_64" : u.machine));
  EXPECT_FALSE(page.invoke("plugin:os|version").value().get<std::string>().empty());
}

TEST(OsFacility, LocaleTagsFromPosixLocales) {
  struct Case {
    const char* posix;
    std::optional<std::string> tag;
  };
  const Case cases[] = {
      {"zh_CN.UTF-8", "zh-CN"}, {"de_DE.UTF-8@euro", "de-DE"}, {"en_US", "en-US"}, {"fr", "fr"},
      {"C", std::nullopt},      {"C.UTF-8", std::nullopt},     {"POSIX", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(facilities::locale_tag(c.posix), c.tag) << c.posix;
}

TEST(AppFacility, AnswersTheBuildsFacts) {
  FacilityHarness h;
  auto page = h.page("home_panel");
  EXPECT_EQ(page.invoke("plugin:app|name").value(), Json(std::string(build::product_name)));
  EXPECT_EQ(page.invoke("plugin:app|version").value(), Json(std::string(build::version)));
  EXPECT_EQ(page.invoke("plugin:app|identifier").value(), Json(std::string(build::identifier)));
  EXPECT_EQ(page.invoke("plugin:app|shell_version").value(), Json(std::string(facilities::shell_version)));
  EXPECT_TRUE(page.invoke("plugin:app|bundle_type").ok);
}

TEST(Facilities, RefusedCallsNeverReachAFacility) {
  FacilityHarness h;
  h.app().set_access_check([](const std::string&, const std::string&, const std::string&) { return std::nullopt; });
  auto page = h.page("main");
  auto r = page.invoke("plugin:store|load", {{"path", "store.json"}});
  EXPECT_EQ(r.error(), "Command plugin:store|load not allowed by ACL");
  EXPECT_FALSE(fs::exists(h.paths().app_config / "store.key")) << "the store was opened for a refused call";
}

}  // namespace
}  // namespace kestro::shell::testing
