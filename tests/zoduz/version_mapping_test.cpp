/*
 * Checks how an application version and a system name lead to an executable version through a JSON
 * table of keys and version lists. The look-up runs against a started headless application, since
 * it reports its steps as log events there as well as returning a version or an error text. Tests
 * that check those events attach an EventLog before the call, because it holds only what is sent
 * after it starts listening. Version comparison and the table reader are also exercised directly,
 * without an application.
 */
#include <gtest/gtest.h>

#include "zoduz/version_mapping.hpp"
#include "zoduz_test_support.hpp"

namespace kestro::zoduz {
namespace {

using testing::EventLog;

TEST(VersionMapping, TheEmbeddedTableServesEachApplicationVersion) {
  struct Case {
    const char* app_version;
    const char* expected;  // nullptr: no version
  } cases[] = {
      {"1.0.3", "1.0.1"}, {"1.0.5", "1.0.1"}, {"1.0.7", "1.0.1"}, {"1.0.8", "1.0.2"}, {"1.0.9", "1.0.3"},
      {"1.1.0", "1.0.4"}, {"1.1.1", "1.0.5"}, {"1.1.2", "1.0.6"}, {"1.1.3", nullptr}, {"1.0.2", nullptr},
      {"1.1.2.0", nullptr}, {"ver1.1.2", nullptr}, {" 1.1.2", nullptr},
  };
  kestro::testing::HeadlessApp h;
  h.start();
  for (const auto& c : cases) {
    auto version = get_zoduz_version(h.app(), embedded_version_mapping, c.app_version, "windows");
    if (c.expected) {
      ASSERT_TRUE(version) << c.app_version << ": " << version.error();
      EXPECT_EQ(*version, c.expected) << c.app_version;
    } else {
      // The streamed part is evaluated only when the assertion fails, so *version is read only if
      // there is one.
      ASSERT_FALSE(version) << c.app_version << " gave " << *version;
      EXPECT_EQ(version.error(), "未找到应用版本 " + std::string(c.app_version) +
                                     " (操作系统/架构: windows) 对应的 Zoduz 可执行文件版本映射")
          << c.app_version;
    }
  }
}

TEST(VersionMapping, AMatchIsReportedLineByLine) {
  kestro::testing::HeadlessApp h;
  h.start();
  EventLog log(h.app());
  ASSERT_TRUE(get_zoduz_version(h.app(), embedded_version_mapping, "1.1.2", "windows"));
  testing::expect_sequence(
      log.events(),
      {testing::L("DEBUG", "成功获取版本映射配置"),
       testing::L("DEBUG", "开始查找 Zoduz 可执行文件版本映射 - 应用版本: 1.1.2, 操作系统/架构: windows"),
       testing::L("INFO", "找到匹配的版本映射 - 键: kestro-windows-1.0.6, 可执行文件版本: 1.0.6, 支持的应用版本: [\"1.1.2\"]"),
       testing::L("INFO", "找到版本映射: 应用版本 1.1.2 (OS/Arch: windows) -> Zoduz 可执行文件版本 1.0.6 (从 1 个匹配的版本中选择最新)")},
      "1.1.2");
  // expect_sequence ignores events after the expected ones, so the count is what catches an extra
  // line.
  EXPECT_EQ(log.events().size(), 4u);
}

TEST(VersionMapping, NoMatchWarnsWithoutPromisingADefault) {
  kestro::testing::HeadlessApp h;
  h.start();
  EventLog log(h.app());
  ASSERT_FALSE(get_zoduz_version(h.app(), embedded_version_mapping, "1.1.3", "windows"));
  // The first test expects this same text as the returned error; here it must also be the warning.
  const std::string text = "未找到应用版本 1.1.3 (操作系统/架构: windows) 对应的 Zoduz 可执行文件版本映射";
  testing::expect_sequence(log.events(),
                           {testing::L("DEBUG", "成功获取版本映射配置"),
                            testing::L("DEBUG", "开始查找 Zoduz 可执行文件版本映射 - 应用版本: 1.1.3, 操作系统/架构: windows"),
                            testing::L("WARN", text)},
                           "1.1.3");
  EXPECT_EQ(log.events().size(), 3u);
}

// Compared as text, "1.0.9" would beat "1.0.10", so the first case fails unless pieces compare as
// numbers. In the second, 9.9.9 would win if the macos key were considered.
TEST(VersionMapping, TheNewestOfSeveralMatchesWinsAndOtherSystemsNeverMatch) {
  struct Case {
    const char* name;
    const char* mapping;
    const char* expected;
    const char* matches;  // the number in the final line
  } cases[] = {
      {"1.0.10 beats 1.0.9",
       R"({"version_mapping":{"kestro-windows-1.0.9":["2.0.0"],"kestro-windows-1.0.10":["2.0.0"]}})", "1.0.10", "2"},
      {"other systems are ignored",
       R"({"version_mapping":{"kestro-macos-aarch64-9.9.9":["2.0.0"],"kestro-windows-1.0.1":["2.0.0"]}})", "1.0.1",
       "1"},
      {"a key that only equals the prefix gives the empty version",
       R"({"version_mapping":{"kestro-windows-":["2.0.0"]}})", "", "1"},
  };
  for (const auto& c : cases) {
    // A new application and log for each case keep events.back() from being an earlier case's
    // line.
    kestro::testing::HeadlessApp h;
    h.start();
    EventLog log(h.app());
    auto version = get_zoduz_version(h.app(), c.mapping, "2.0.0", "windows");
    ASSERT_TRUE(version) << c.name << ": " << version.error();
    EXPECT_EQ(*version, c.expected) << c.name;
    const auto events = log.events();
    // Calling back() on an empty vector is undefined, so the test must stop here if nothing was
    // logged.
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_NE(events.back().message().find("(从 " + std::string(c.matches) + " 个匹配的版本中选择最新)"),
              std::string::npos)
        << c.name << ": " << events.back().message();
  }
}

// Pieces that are not unsigned 32-bit numbers are dropped, not read as zero: "1.x.3" becomes 1, 3
// and equals "1.3", whereas a zero would make it 1.0.3. Missing trailing pieces count as zero, so
// 4294967296, one too large, leaves no pieces and equals "0".
TEST(VersionMapping, VersionsCompareByTheirNumericPieces) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering expected;
  } cases[] = {
      {"1.2", "1.2.0", std::strong_ordering::equal},   {"1.2.1", "1.2", std::strong_ordering::greater},
      {"1.9", "1.10", std::strong_ordering::less},     {"1..2", "1.2", std::strong_ordering::equal},
      {"1.0.beta", "1.0", std::strong_ordering::equal}, {"1.x.3", "1.3", std::strong_ordering::equal},
      {"x1.2", "2", std::strong_ordering::equal},       {"1.-1", "1", std::strong_ordering::equal},
      {"4294967296", "0", std::strong_ordering::equal}, {"+2", "2", std::strong_ordering::equal},
      {"4294967295", "4294967294", std::strong_ordering::greater},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(compare_versions(c.a, c.b) == c.expected) << c.a << " against " << c.b;
}

// The table may also come as an array whose single element is the mapping. Unknown fields are
// skipped, but a repeated version_mapping is an error.
TEST(VersionMapping, TheReaderNamesWhatItFound) {
  struct Case {
    const char* text;
    const char* expected;  // nullptr: read
  } cases[] = {
      {R"({"version_mapping":{}})", nullptr},
      {R"([{"kestro-windows-1.0.1":["1.0.3"]}])", nullptr},
      {R"({"other":5,"version_mapping":{}})", nullptr},
      {R"({})", "missing field `version_mapping`"},
      {R"({"version_mapping":{},"version_mapping":{}})", "duplicate field `version_mapping`"},
      {R"([])", "invalid length 0, expected struct ZoduzVersionMappingConfig with 1 element"},
      {R"("text")", "invalid type: string \"text\", expected struct ZoduzVersionMappingConfig"},
      {R"({"version_mapping":[]})", "invalid type: sequence, expected a map"},
      {R"({"version_mapping":{"k":"1.0"}})", "invalid type: string \"1.0\", expected a sequence"},
      {R"({"version_mapping":{"k":[1]}})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto read = read_version_mapping(c.text);
    if (!c.expected) {
      EXPECT_TRUE(read) << c.text << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error(), c.expected) << c.text;
    }
  }
}

TEST(VersionMapping, ABrokenTableEndsTheLookUpWithTheReadersText) {
  kestro::testing::HeadlessApp h;
  h.start();
  // "{}" is valid JSON, so the failure comes from the missing field, and the look-up puts its own
  // prefix before the reader's text.
  auto version = get_zoduz_version(h.app(), "{}", "1.1.2", "windows");
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error(), "解析版本映射配置失败: missing field `version_mapping`");
}

TEST(VersionMapping, TheEmbeddedTableHasEighteenKeys) {
  auto config = read_version_mapping(embedded_version_mapping);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->version_mapping.size(), 18u);
  // Vector equality also fixes the order and rules out further entries.
  EXPECT_EQ(config->version_mapping.at("kestro-windows-1.0.1"),
            (std::vector<std::string>{"1.0.3", "1.0.4", "1.0.5", "1.0.6", "1.0.7"}));
}

}  // namespace
}  // namespace kestro::zoduz
