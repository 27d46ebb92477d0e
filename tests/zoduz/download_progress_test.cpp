/*
 * Checks which byte totals make DownloadProgress report, and with what value and text. Each test
 * gives it a band (start and end), an optional total and the offset where the download begins,
 * then hands after_chunk the running byte count. An empty result means no event for that chunk.
 */
#include <gtest/gtest.h>

#include "zoduz/download_progress.hpp"

namespace kestro::zoduz {
namespace {

struct Sent {
  double progress;
  std::string message;
  bool with_log_line;
};

// Passes on the running total, not the chunk size, and keeps only chunks that gave a report, so
// the result can be shorter than `chunks`.
std::vector<Sent> feed(DownloadProgress& p, std::uint64_t from, const std::vector<std::uint64_t>& chunks) {
  std::vector<Sent> sent;
  std::uint64_t downloaded = from;
  for (auto c : chunks) {
    downloaded += c;
    if (auto r = p.after_chunk(downloaded)) sent.push_back({r->progress, r->message, r->with_log_line});
  }
  return sent;
}

TEST(DownloadProgress, EventsFollowTheByteCountWhateverTheChunkSizes) {
  // The first case reaches 70,000, 140,000, 210,000 and 1,000,000 bytes: the first total is below
  // the 100,000 step, the others each cross one, hence 14, 21 and 100. Without a total the value
  // is start plus bytes / 10,000,000, so 120,000 bytes give 0.012.
  struct Case {
    const char* name;
    double start, end;
    std::optional<std::uint64_t> total;
    std::vector<std::uint64_t> chunks;
    std::vector<double> expected;
  } cases[] = {
      // 1 % of 10,000,000 is below the minimum step of 100,000.
      {"steps of 100,000 crossed by odd chunks", 0, 100, 1'000'000, {70'000, 70'000, 70'000, 790'000},
       {14, 21, 100}},
      {"one chunk per step lands on each", 0, 100, 300'000, {100'000, 100'000, 100'000},
       {100.0 / 3, 200.0 / 3, 100}},
      {"a chunk crossing several steps sends once", 10, 34, 1'000'000, {950'000, 50'000}, {10 + 24 * 0.95, 34}},
      {"the end is always reported", 0, 100, 150'001, {150'001}, {100}},
      {"a band without width sends nothing", 20, 20, 1'000'000, {500'000, 500'000}, {}},
      {"no total: every chunk below 50,000, then each crossed 50,000", 0, 24, std::nullopt,
       {10'000, 30'000, 20'000, 20'000, 40'000}, {0.001, 0.004, 0.006, 0.012}},
  };
  for (const auto& c : cases) {
    DownloadProgress p(c.start, c.end, c.total, 0);
    auto sent = feed(p, 0, c.chunks);
    ASSERT_EQ(sent.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_NEAR(sent[i].progress, c.expected[i], 1e-9) << c.name << " #" << i;
  }
}

TEST(DownloadProgress, MessagesShowPercentAndDecimalMegabytes) {
  DownloadProgress known(0, 100, 52'428'800, 0);
  // A megabyte is 1,000,000 bytes here: 26,214,400 reads 26.21, where units of 1,048,576 would
  // read 25.00.
  auto half = known.after_chunk(26'214'400);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->message, "正在下载... 50.0% (26.21 MB / 52.43 MB)");
  EXPECT_FALSE(half->with_log_line);

  DownloadProgress unknown(0, 100, std::nullopt, 0);
  auto first = unknown.after_chunk(12'345);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message, "正在下载... (0.01 MB)");
  EXPECT_TRUE(first->with_log_line) << "without a total the line also goes to the log";
}

TEST(DownloadProgress, WithoutATotalOnePointPerTenMillionBytesUpToTheBandEnd) {
  DownloadProgress p(10, 12, std::nullopt, 0);
  // Fifty million bytes would be five points, but the band holds two, so 12 is reached at
  // 20,000,000. The strict comparison below fails if the end is sent twice.
  auto sent = feed(p, 0, std::vector<std::uint64_t>(50, 1'000'000));
  ASSERT_FALSE(sent.empty());
  EXPECT_NEAR(sent.back().progress, 12, 1e-9);
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_GT(sent[i].progress, sent[i - 1].progress);
}

TEST(DownloadProgress, AResumeOpensAtItsShareOfTheBand) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> total;
    std::uint64_t offset;
    // One fifth done opens at 10 + 24 * 0.2 = 14.8; without a total the offset changes only the
    // message.
    double expected_opening;
    const char* expected_message;
  } cases[] = {
      {"continuing with a total", 5'000'000, 1'000'000, 10 + 24 * 0.2, "断点续传... (1.00 MB / 5.00 MB)"},
      {"continuing without a total", std::nullopt, 1'000'000, 10, "断点续传... (已下载 1.00 MB)"},
      {"fresh with a total", 5'000'000, 0, 10, "开始下载... (总大小: 5.00 MB)"},
      {"fresh without a total", std::nullopt, 0, 10, "开始下载..."},
  };
  for (const auto& c : cases) {
    DownloadProgress p(10, 34, c.total, c.offset);
    EXPECT_NEAR(p.opening(), c.expected_opening, 1e-9) << c.name;
    EXPECT_EQ(opening_message(c.offset > 0, c.offset, c.total), c.expected_message) << c.name;
  }
}

TEST(DownloadProgress, AfterAResumeOnlyNewStepsCount) {
  // The offset's own step counts as already reported, so the next event is due at 600,000.
  DownloadProgress p(0, 100, 1'000'000, 500'000);
  EXPECT_FALSE(p.after_chunk(550'000)) << "no step crossed since the offset";
  auto next = p.after_chunk(600'000);
  ASSERT_TRUE(next);
  EXPECT_NEAR(next->progress, 60, 1e-9);
}

}  // namespace
}  // namespace kestro::zoduz
