/*
 * Checks two small helpers of the update flow that need no application: DownloadProgress, which
 * turns received piece sizes into percentages worth sending, and check_failure_message, which
 * turns an error text into the message shown to the user. Both tests are tables of inputs with
 * their exact results.
 */
#include <gtest/gtest.h>

#include <vector>

#include "updates/check_messages.hpp"
#include "updates/download_progress.hpp"

namespace kestro::updates {
namespace {

// Sizes add up across pieces, and a value is sent only when the whole percentage differs from the
// last one, with 0 as the start. Pieces 1, 1, 8, 90 of 1000 reach 0.1, 0.2, 1 and 10 percent, so
// just 1 and 10 go out. Fractions are cut off, and 29 of 100 gives 28 because 0.29 times 100 falls
// just short of 29 in floating point. Without a total, 42,949,672 bytes give 4,294,967,200; one
// more byte would pass 4,294,967,295 and is held there, and the next changes nothing.
TEST(DownloadProgress, ReportsEachChangedWholePercentage) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> pieces;
    std::optional<std::uint64_t> total;
    std::vector<std::uint32_t> sent;
  } cases[] = {
      {"quarters", {250, 250, 500}, 1000, {25, 50, 100}},
      {"thirds cut off", {1, 1, 1}, 3, {33, 66, 100}},
      {"29 of 100 is a little below 29", {29}, 100, {28}},
      {"nothing below one percent", {1, 1, 8, 90}, 1000, {1, 10}},
      {"unchanged percentages are not sent again", {1, 1, 998}, 1000, {100}},
      {"no total: bytes times 100", {1, 2}, std::nullopt, {100, 300}},
      {"no total: held at the 32-bit ceiling", {42'949'672, 1, 1}, std::nullopt, {4'294'967'200u, 4'294'967'295u}},
      {"a total of 0", {5, 5}, 0, {4'294'967'295u}},
      {"an empty piece with a total of 0 sends nothing", {0}, 0, {}},
      {"more than announced", {100, 50}, 100, {100, 150}},
      {"beyond the ceiling by far", {1ull << 62}, 1, {4'294'967'295u}},
  };
  for (const auto& c : cases) {
    // A fresh object for each case, since it remembers the bytes so far and the last value sent.
    DownloadProgress progress;
    std::vector<std::uint32_t> sent;
    for (auto piece : c.pieces)
      if (auto p = progress.add(piece, c.total)) sent.push_back(*p);
    EXPECT_EQ(sent, c.sent) << c.name;
  }
}

// The groups are tried in order: JSON, network, not found, request. So "timeout after 404" gets
// the network message although it also holds 404. Letter case counts, which is why "Not Found"
// alone matches nothing. An error that fits no group is kept whole behind the common prefix, and
// an empty one leaves the prefix alone.
TEST(CheckMessages, PicksTheFirstGroupWhoseWordTheErrorHolds) {
  const std::string json = "检查更新失败: 更新服务器返回了无效的 JSON 格式（可能包含注释），这是服务器配置问题。请联系技术支持或稍后重试";
  const std::string net = "检查更新失败: 网络连接超时，请检查网络设置后重试";
  const std::string missing = "检查更新失败: 更新服务器未找到，请联系技术支持";
  const std::string request = "检查更新失败: 网络请求失败，请检查网络连接";
  struct Case {
    const char* error;
    std::string message;
  } cases[] = {
      {"error decoding response body", json},
      {"failed to decode the release manifest: syntax error", json},
      {"key must be a string at line 1", json},
      {"timeout after 404", net},
      {"update manifest request failed (curl): Connection failed: refused", net},
      {"update manifest request failed (curl): Request timeout: 5001 ms", net},
      {"network unreachable", net},
      {"update manifest request failed: HTTP status 404 Not Found", missing},
      {"file not found", missing},
      {"404", missing},
      // Digits of a longer number or a hex id are no status.
      {"the update was signed with key CC1E79B4F183E511, not with the configured key F2EE33372B344041",
       "检查更新失败: the update was signed with key CC1E79B4F183E511, not with the configured key F2EE33372B344041"},
      {"cannot write /tmp/kestro-update-1734404.tmp: disk full",
       "检查更新失败: cannot write /tmp/kestro-update-1734404.tmp: disk full"},
      {"update manifest request failed (curl): TLS failure: bad certificate", request},
      {"Not Found", "检查更新失败: Not Found"},
      {"connection refused", "检查更新失败: connection refused"},
      {"update manifest request failed: HTTP status 500 Internal Server Error",
       "检查更新失败: update manifest request failed: HTTP status 500 Internal Server Error"},
      {"", "检查更新失败: "},
  };
  // The quotes around the error keep the empty case visible in a failure report.
  for (const auto& c : cases) EXPECT_EQ(check_failure_message(c.error), c.message) << '"' << c.error << '"';
}

}  // namespace
}  // namespace kestro::updates
