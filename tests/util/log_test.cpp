#include <gtest/gtest.h>

#include <regex>

#include "support/scarcity.hpp"
#include "util/file_io.hpp"
#include "util/log.hpp"
#include "util_test_support.hpp"

using namespace kestro::util;

TEST(Log, LineFormat) {
  auto when = std::chrono::system_clock::now();
  std::string line = format_log_line(spdlog::level::warn, "[端口检查] x", when);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[WARN\] \[端口检查\] x)"))) << line;
  struct Case {
    spdlog::level::level_enum level;
    const char* name;
  } cases[] = {{spdlog::level::trace, "[TRACE]"}, {spdlog::level::debug, "[DEBUG]"}, {spdlog::level::info, "[INFO]"},
               {spdlog::level::err, "[ERROR]"},   {spdlog::level::critical, "[ERROR]"}};
  for (const auto& c : cases) EXPECT_NE(format_log_line(c.level, "m", when).find(c.name), std::string::npos) << c.name;
}

TEST(Log, InfoFilterAndSizeRuleKeepOneFile) {
  TempDir dir;
  ASSERT_TRUE(init_logging({.folder = dir.path(), .file_name = "Kestro.log", .file_limit = 1000, .to_stdout = false}));
  spdlog::debug("dropped");
  spdlog::info("first");
  auto file = dir.path() / "Kestro.log";
  auto text = *read_file(file);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("] [INFO] first\n"), std::string::npos);

  const std::string filler(90, 'x');
  for (int i = 0; i < 100; ++i) spdlog::info("{} {}", i, filler);
  text = *read_file(file);
  EXPECT_LE(text.size(), 1000u);
  EXPECT_EQ(text.find("first"), std::string::npos);      // the file started over
  EXPECT_NE(text.find("99 " + filler), std::string::npos);  // the newest line is there, whole
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // one file kept
  init_logging({.folder = {}, .to_stdout = false});
}

// A disk that fills takes only the first part of a long line (what is left
// of the file's last page). The part is taken back, so when room comes back
// the next record starts a line of its own and every line is a whole record.
TEST(Log, ALineAFullDiskCutsIsTakenBack) {
  kestro::testing::SmallTmpfs disk;
  if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
  ASSERT_TRUE(init_logging({.folder = disk.root(), .file_name = "Kestro.log", .file_limit = 1 << 20, .to_stdout = false}));
  const std::string cut(6000, 'x');
  spdlog::info("before");
  disk.fill();
  spdlog::info("{}", cut);
  disk.make_room();
  spdlog::info("after");
  init_logging({.folder = {}, .to_stdout = false});

  const std::string text = *read_file(disk.root() / "Kestro.log");
  ASSERT_TRUE(text.ends_with('\n')) << text;
  std::vector<std::string> messages;
  const std::regex head(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[INFO\] )");
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, head)) << "no record's start: " << line.substr(0, 80);
    const std::string message = m.suffix();
    ASSERT_EQ(message.find("] [INFO] "), std::string::npos) << "two records share a line: …" << line.substr(line.size() - 60);
    messages.push_back(message);
    at = end + 1;
  }
  // Taken back or completed, never cut.
  if (messages.size() == 3) EXPECT_EQ(messages[1], cut);
  else EXPECT_EQ(messages, (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(messages.front(), "before");
  EXPECT_EQ(messages.back(), "after");
}
