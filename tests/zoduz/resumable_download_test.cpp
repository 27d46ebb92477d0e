/*
 * Checks download_with_resume from the outside: a fake HTTP server plays the remote side, and each
 * test looks at the files left on disk, the requests the server recorded and the events the
 * application sent. The data lands in a part file beside the target, and the tests pin down when
 * that part file is continued, restarted, kept, dropped or renamed to the target. The download
 * helper gives each attempt a new application, so what carries over between two attempts in one
 * test is just the server and the folder. The two big tables hold one server fault or leftover per
 * row, and the later tests cover interruption, reports without a total, redirects and a server
 * that cannot be reached.
 */
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "fakes/fake_download_server.hpp"
#include "zoduz/resumable_download.hpp"
#include "zoduz/service_files.hpp"
#include "zoduz_test_support.hpp"

namespace kestro::zoduz {
namespace {

using fakes::FakeDownloadServer;
using fakes::FakeFile;
using testing::EventLog;
namespace fs = std::filesystem;

constexpr const char* download_route = "/kestro/zoduz/kestro-windows-1.0.6.zip";

const std::string& archive_body() {
  static const std::string body = [] {
    std::mt19937 random(42);
    std::string b(1'000'000, '\0');
    for (auto& c : b) c = static_cast<char>(random() & 0xFF);
    return b;
  }();
  return body;
}

FakeFile plain() { return FakeFile{200, archive_body()}; }

// Shortens a recorded request to what the tables compare: the method, then the Range value if
// there was one. A resumed request reads "GET bytes=400000-" and one for the whole file plain
// "GET", so a restart is visible in the list.
std::string request_line(const fakes::RecordedRequest& r) {
  std::string line = r.method == net::http::verb::head ? "HEAD" : "GET";
  if (!r.range.empty()) line += " " + r.range;
  return line;
}

// What one attempt shows to the outside: its verdict, the requests of this attempt alone, and the
// events in the order they were logged.
struct Outcome {
  std::expected<void, std::string> result;
  std::vector<std::string> requests;
  std::vector<testing::Event> events;
};

// Runs one whole attempt and returns once it has ended. The server is passed in rather than made
// here, so a test can call this twice against the same server and see the second attempt pick up
// the first one's part file.
Outcome download(FakeDownloadServer& server, const fs::path& target, ZoduzSettings settings,
                 const std::string& path = download_route) {
  kestro::testing::HeadlessApp h;
  h.start();
  EventLog log(h.app());
  // The server's list grows over its lifetime. After a first attempt with a HEAD and a GET this is
  // 2, and copying from index 2 on leaves just the requests of the second attempt.
  const std::size_t before = server.requests().size();
  Outcome out;
  // 10 and 34 are the ends of the progress band, so a share s of the file is reported as 10 + 24 *
  // s. The expected values in the tests below are worked out from these two numbers.
  out.result = testing::run(h.app(), download_with_resume(h.app(), settings, server.base_url() + path, target, 10, 34));
  auto requests = server.requests();
  for (std::size_t i = before; i < requests.size(); ++i) out.requests.push_back(request_line(requests[i]));
  out.events = log.events();
  return out;
}

// nullopt stands for a file that does not exist, which keeps it apart from an empty one. A part
// file left behind with zero bytes therefore fails a row that expects none.
std::optional<std::string> file_content(const fs::path& path) {
  if (!fs::exists(path)) return std::nullopt;
  return testing::read_bytes(path);
}

// Each row prepares a part file (or none), downloads once and then compares the verdict, both
// files and the exact list of requests. The request list matters as much as the files: a needless
// second GET would give the right bytes and still be a failure here.
TEST(ResumableDownload, FaultsOfTheServerAndLeftoversOfEarlierAttempts) {
  const std::string& body = archive_body();
  struct Case {
    const char* name;
    FakeFile file;
    // Content of the part file before the attempt; nullopt writes none.
    std::optional<std::string> part_before;
    const char* error_prefix;  // nullptr: success
    // For this field and the next, nullopt means that the file must not exist after the attempt.
    std::optional<std::string> target_after;
    std::optional<std::string> part_after;
    std::vector<std::string> requests;
  } cases[] = {
      {"fresh download", plain(), std::nullopt, nullptr, body, std::nullopt, {"HEAD", "GET"}},
      {"resume from the part file", plain(), body.substr(0, 400'000), nullptr, body, std::nullopt,
       {"HEAD", "GET bytes=400000-"}},
      {"a server that ignores Range starts over",
       [] { auto f = plain(); f.honour_range = false; return f; }(), body.substr(0, 400'000), nullptr, body,
       std::nullopt, {"HEAD", "GET bytes=400000-"}},
      {"a 206 that starts elsewhere is no continuation",
       [] { auto f = plain(); f.range_first_override = 0; return f; }(), body.substr(0, 400'000), nullptr, body,
       std::nullopt, {"HEAD", "GET bytes=400000-"}},
      {"a 206 from another offset is asked for again whole",
       [] { auto f = plain(); f.range_first_override = 200'000; return f; }(), body.substr(0, 400'000), nullptr,
       body, std::nullopt, {"HEAD", "GET bytes=400000-", "GET"}},
      {"a 206 from another offset without a length anywhere is asked for again whole",
       [] { auto f = plain(); f.range_first_override = 600'000; f.head_declares_length = false;
            // The answer starts at 600,000 while the part file ends at 400,000, so appending it
            // would skip 200,000 bytes. With no length declared there is no size to catch this by,
            // so the start of the range has to be compared before anything is written.
            f.declare_length = false; return f; }(), body.substr(0, 400'000), nullptr,
       body, std::nullopt, {"HEAD", "GET bytes=400000-", "GET"}},
      {"a complete part file is renamed without a GET", plain(), body, nullptr, body, std::nullopt, {"HEAD"}},
      {"a part file larger than the remote file is dropped", plain(), body + "extra", nullptr, body, std::nullopt,
       {"HEAD", "GET"}},
      {"416 for a complete part file (no size from HEAD) accepts it",
       [] { auto f = plain(); f.head_declares_length = false; return f; }(), body, nullptr, body, std::nullopt,
       {"HEAD", "GET bytes=1000000-"}},
      {"416 for an overlong part file (no size from HEAD) restarts once",
       [] { auto f = plain(); f.head_declares_length = false; return f; }(), body + "tail", nullptr, body,
       std::nullopt, {"HEAD", "GET bytes=1000004-", "GET"}},
      {"no length anywhere: no size check", [] {
         // Both length switches are needed: with HEAD's alone turned off, the GET's own length
         // would still give a total to check against.
         auto f = plain(); f.head_declares_length = false; f.declare_length = false; return f; }(),
       std::nullopt, nullptr, body, std::nullopt, {"HEAD", "GET"}},
      {"404: its body never lands in the part file", FakeFile{404, "<h1>gone</h1>", "text/html"},
       body.substr(0, 1000), "下载失败，HTTP 状态码: 404 Not Found", std::nullopt, body.substr(0, 1000),
       {"HEAD", "GET bytes=1000-"}},
      {"404 on a fresh download creates no part file", FakeFile{404, "<h1>gone</h1>", "text/html"}, std::nullopt,
       "下载失败，HTTP 状态码: 404 Not Found", std::nullopt, std::nullopt, {"HEAD", "GET"}},
      {"a body shorter than announced fails the size check and loses the part file",
       [] { auto f = FakeFile{200, archive_body().substr(0, 600'000)}; f.head_body = archive_body(); return f; }(),
       std::nullopt, "下载文件大小校验失败（实际: 600000 字节, 预期: 1000000 字节），请重试", std::nullopt, std::nullopt,
       {"HEAD", "GET"}},
      {"a body that runs past the announced size ends there and loses the part file",
       [] { auto f = plain(); f.head_body = archive_body().substr(0, 1000); f.declare_length = false;
            // HEAD announces 1,000 bytes, the GET sends far more and then stalls at 500,000. A
            // client that read on would run into the stall and report a read error, so the size
            // error shows that it stopped early. The expected text ends before the actual byte
            // count, since that depends on how much the last read brought in.
            f.stall_after = 500'000; return f; }(),
       std::nullopt, "下载文件大小校验失败（实际: ", std::nullopt, std::nullopt, {"HEAD", "GET"}},
      {"a cut connection keeps what arrived", [] { auto f = plain(); f.cut_after = 300'000; return f; }(),
       std::nullopt, "读取数据失败: ", std::nullopt, body.substr(0, 300'000), {"HEAD", "GET"}},
      {"a stalled transfer ends at the low-speed limit and keeps what arrived",
       [] { auto f = plain(); f.stall_after = 200'000; return f; }(), std::nullopt, "读取数据失败: ", std::nullopt,
       body.substr(0, 200'000), {"HEAD", "GET"}},
  };
  // A new folder and server for each row, so neither a part file nor a recorded request of one row
  // can affect the next.
  for (const auto& c : cases) {
    kestro::testing::TempFolder dir;
    FakeDownloadServer server({{download_route, c.file}});
    // The test does not make the "local" folder itself; in a row without a part file the download
    // has to create it.
    const fs::path target = dir.path() / "local" / "kestro-windows-1.0.6.zip";
    // The path comes from the same function the download uses, so the table does not depend on how
    // the part file is named.
    if (c.part_before) testing::write_bytes(part_file_path(target), *c.part_before);

    auto out = download(server, target, testing::fast_settings(1));
    if (c.error_prefix) {
      // An ASSERT is needed before error() is read, because an expected that holds a value has no
      // error to read. It also ends the whole test, so later rows do not run after such a failure.
      ASSERT_FALSE(out.result) << c.name;
      EXPECT_TRUE(out.result.error().starts_with(c.error_prefix)) << c.name << ": " << out.result.error();
    } else {
      // The streamed text is evaluated only when the check fails, so error() is not touched on a
      // successful result.
      EXPECT_TRUE(out.result) << c.name << ": " << out.result.error();
    }
    EXPECT_EQ(file_content(target), c.target_after) << c.name;
    auto part_now = file_content(part_file_path(target));
    // Presence is compared first; the contents are compared below only if both sides have a file.
    EXPECT_EQ(part_now.has_value(), c.part_after.has_value()) << c.name;
    if (part_now && c.part_after) {
      // A plain truth check with the size as its message keeps up to a megabyte of random bytes
      // out of the output when it fails.
      EXPECT_TRUE(*part_now == *c.part_after) << c.name << ": part holds " << part_now->size();
    }
    EXPECT_EQ(out.requests, c.requests) << c.name;

    // Holds for failing rows too: whatever progress was sent before the error must lie inside the
    // band.
    for (const auto& e : out.events) {
      if (!e.is_progress()) continue;
      EXPECT_EQ(e.stage(), "download") << c.name;
      EXPECT_GE(e.progress(), 10) << c.name << ": " << e.describe();
      EXPECT_LE(e.progress(), 34) << c.name << ": " << e.describe();
    }
    // A success has to finish on the upper end of the band, with no event of any kind after it.
    if (!c.error_prefix) {
      ASSERT_FALSE(out.events.empty()) << c.name;
      EXPECT_TRUE(testing::matches(out.events.back(), testing::P("download", 34, "下载完成"))) << c.name;
    }
  }
}

TEST(ResumableDownload, AnInterruptedDownloadIsContinuedByTheNextAttempt) {
  kestro::testing::TempFolder dir;
  auto cut = plain();
  cut.cut_after = 350'000;
  FakeDownloadServer server({{download_route, cut}});
  const fs::path target = dir.path() / "kestro-windows-1.0.6.zip";
  // The first attempt has to fail here, or there would be no part file and the second would start
  // from nothing.
  ASSERT_FALSE(download(server, target, testing::fast_settings(1)).result);

  // Replaces the file behind the same route while the server keeps running, so the second attempt
  // asks for the same URL and now gets an uncut answer.
  server.set(download_route, plain());
  auto second = download(server, target, testing::fast_settings(1));
  ASSERT_TRUE(second.result) << second.result.error();
  EXPECT_TRUE(testing::read_bytes(target) == archive_body());
  EXPECT_FALSE(fs::exists(part_file_path(target)));
  EXPECT_EQ(second.requests, (std::vector<std::string>{"HEAD", "GET bytes=350000-"}));
  // 350,000 of 1,000,000 bytes are already there, so the first report stands at 10 + 24 * 0.35 =
  // 18.4 and not at the start of the band.
  testing::expect_sequence(second.events,
                           {testing::L("INFO", "断点续传：从 350000 字节处继续下载"),
                            testing::P("download", 10 + 24 * 0.35, "断点续传... (0.35 MB / 1.00 MB)")},
                           "resume");
}

// An archive large enough that the part file is written back in several
// windows while it grows: a cut leaves exactly the bytes that arrived, the
// last ones still gathered in memory when the cut came included, and the
// next attempt appends the rest.
TEST(ResumableDownload, ALargeArchiveCutMidwayIsCompletedByTheNextAttempt) {
  const std::string body = [] {
    std::mt19937_64 random(7);
    std::string b(20'000'000, '\0');
    // Fills eight bytes at a time, which is quicker than one for a body this large. 20,000,000 is
    // a multiple of 8, so the loop reaches the last byte; with another size the remainder would
    // stay zero.
    for (std::size_t at = 0; at + 8 <= b.size(); at += 8) {
      const std::uint64_t word = random();
      std::memcpy(b.data() + at, &word, 8);
    }
    return b;
  }();
  // 11 * 1,048,576 is 11,534,336, so this is one byte more than 11 MiB. An odd count cannot end on
  // a block whose size is a power of two.
  constexpr std::uint64_t cut_at = 11'534'337;  // past one window, not on a write's boundary
  kestro::testing::TempFolder dir;
  FakeFile cut{200, body};
  cut.cut_after = cut_at;
  FakeDownloadServer server({{download_route, cut}});
  const fs::path target = dir.path() / "kestro-windows-1.0.6.zip";

  auto first = download(server, target, testing::fast_settings(1));
  ASSERT_FALSE(first.result);
  EXPECT_TRUE(first.result.error().starts_with("读取数据失败: ")) << first.result.error();
  EXPECT_FALSE(fs::exists(target));
  auto part = file_content(part_file_path(target));
  ASSERT_TRUE(part);
  // The size is asserted first: it tells lost bytes from wrong ones, and the number of bytes on
  // disk is also the offset the next attempt asks for.
  ASSERT_EQ(part->size(), cut_at);
  EXPECT_TRUE(*part == std::string_view(body).substr(0, cut_at));

  server.set(download_route, FakeFile{200, body});
  auto second = download(server, target, testing::fast_settings(1));
  ASSERT_TRUE(second.result) << second.result.error();
  EXPECT_EQ(second.requests, (std::vector<std::string>{"HEAD", "GET bytes=" + std::to_string(cut_at) + "-"}));
  EXPECT_FALSE(fs::exists(part_file_path(target)));
  EXPECT_TRUE(testing::read_bytes(target) == body);
}

// Looks at the wording and order of the reports at the beginning of a download, where the table
// above looks at files and requests. All rows end in success, so an odd answer to the Range
// request may cost a restart but not the download.
TEST(ResumableDownload, ReportsOfAFreshDownloadAndOfTheLeftoverCases) {
  const std::string& body = archive_body();
  struct Case {
    const char* name;
    FakeFile file;
    std::optional<std::string> part_before;
    // The log lines and progress events to be found in this order. In the row that resumes at
    // 200,000 of 1,000,000 bytes the progress is 10 + 24 * 0.2 = 14.8; rows that start over report
    // 10 again, even though a part file was there.
    std::vector<testing::Expected> first_events;
  } cases[] = {
      {"fresh", plain(), std::nullopt, {testing::P("download", 10, "开始下载... (总大小: 1.00 MB)")}},
      {"complete part file", plain(), body,
       {testing::L("INFO", "part 文件大小与远程一致 (1000000 字节)，直接重命名"), testing::P("download", 34, "下载完成")}},
      {"oversized part file", plain(), body + "x",
       {testing::L("WARN", "part 文件大小 (1000001) 超过远程文件 (1000000)，删除重下"),
        testing::P("download", 10, "开始下载... (总大小: 1.00 MB)")}},
      {"Range ignored", [] { auto f = plain(); f.honour_range = false; return f; }(), body.substr(0, 10),
       {testing::L("INFO", "断点续传：从 10 字节处继续下载"), testing::L("WARN", "服务器返回 200 而非 206，从头开始下载"),
        testing::P("download", 10, "开始下载... (总大小: 1.00 MB)")}},
      {"another success status instead of 206 has the same words", FakeFile{203, body}, body.substr(0, 10),
       {testing::L("INFO", "断点续传：从 10 字节处继续下载"), testing::L("WARN", "服务器返回 200 而非 206，从头开始下载"),
        testing::P("download", 10, "开始下载... (总大小: 1.00 MB)")}},
      {"206 from byte 0", [] { auto f = plain(); f.range_first_override = 0; return f; }(), body.substr(0, 10),
       {testing::L("INFO", "断点续传：从 10 字节处继续下载"),
        testing::L("WARN", "服务器返回的 206 从 0 字节开始而非 10 字节，从头开始下载"),
        testing::P("download", 10, "开始下载... (总大小: 1.00 MB)")}},
      {"206 from another offset", [] { auto f = plain(); f.range_first_override = 5; return f; }(),
       body.substr(0, 10),
       {testing::L("INFO", "断点续传：从 10 字节处继续下载"),
        testing::L("WARN", "服务器返回的 206 从 5 字节开始而非 10 字节，从头开始下载"),
        testing::P("download", 10, "开始下载... (总大小: 1.00 MB)")}},
      {"no length anywhere", [] {
         // Without a total the opening message leaves out the size in brackets instead of showing
         // a zero.
         auto f = plain(); f.head_declares_length = false; f.declare_length = false; return f; }(), std::nullopt,
       {testing::P("download", 10, "开始下载...")}},
      // The total comes from the 206's own length plus the offset.
      {"resume without a length from HEAD", [] { auto f = plain(); f.head_declares_length = false; return f; }(),
       body.substr(0, 200'000),
       {testing::L("INFO", "断点续传：从 200000 字节处继续下载"),
        testing::P("download", 10 + 24 * 0.2, "断点续传... (0.20 MB / 1.00 MB)")}},
  };
  for (const auto& c : cases) {
    kestro::testing::TempFolder dir;
    FakeDownloadServer server({{download_route, c.file}});
    const fs::path target = dir.path() / "kestro-windows-1.0.6.zip";
    if (c.part_before) testing::write_bytes(part_file_path(target), *c.part_before);
    auto out = download(server, target, testing::fast_settings(1));
    ASSERT_TRUE(out.result) << c.name << ": " << out.result.error();
    testing::expect_sequence(out.events, c.first_events, c.name);
  }
}

// With no total there is no share to compute, so progress is told by the amount received. Each
// such message has to come twice in a row with the same text, first as a log line and then as a
// progress event.
TEST(ResumableDownload, WithoutATotalEachReportIsALogLineAndThenAnEvent) {
  kestro::testing::TempFolder dir;
  auto f = plain();
  f.head_declares_length = false;
  f.declare_length = false;
  FakeDownloadServer server({{download_route, f}});
  auto out = download(server, dir.path() / "a.zip", testing::fast_settings(1));
  ASSERT_TRUE(out.result) << out.result.error();
  // Without this flag the test would also pass if no such message were sent at all.
  bool saw_pair = false;
  // Written as i + 1 < size() because size() - 1 would wrap around for an empty list, and because
  // the body reads the entry after i.
  for (std::size_t i = 0; i + 1 < out.events.size(); ++i) {
    const auto& e = out.events[i];
    if (!(e.is_log() && e.message().starts_with("正在下载... ("))) continue;
    EXPECT_TRUE(out.events[i + 1].is_progress()) << e.describe();
    EXPECT_EQ(out.events[i + 1].message(), e.message());
    saw_pair = true;
  }
  EXPECT_TRUE(saw_pair);
}

TEST(ResumableDownload, RedirectsAreFollowedOnlyWhereTheSettingsAllow) {
  struct Case {
    const char* name;
    net::RedirectPolicy policy;
    const char* error_prefix;  // nullptr: success
  } cases[] = {
      {"a chain of redirects on loopback (tests only)", net::RedirectPolicy::follow, nullptr},
      {"the shipped policy refuses a redirect to http", net::RedirectPolicy::https_only, "下载失败: Redirect refused"},
  };
  for (const auto& c : cases) {
    kestro::testing::TempFolder dir;
    // Two hops with different status codes, 302 and then 301, so following just the first would
    // not reach the archive.
    FakeDownloadServer server({{"/first", FakeFile{302, "", "text/plain", "/second"}},
                               {"/second", FakeFile{301, "", "text/plain", download_route}},
                               {download_route, plain()}});
    auto settings = testing::fast_settings(1);
    settings.download_redirects = c.policy;
    const fs::path target = dir.path() / "a.zip";
    auto out = download(server, target, settings, "/first");
    if (c.error_prefix) {
      ASSERT_FALSE(out.result) << c.name;
      EXPECT_TRUE(out.result.error().starts_with(c.error_prefix)) << c.name << ": " << out.result.error();
      // The refusal has to come before anything is written, so not even an empty part file may
      // remain.
      EXPECT_FALSE(fs::exists(part_file_path(target))) << c.name;
    } else {
      ASSERT_TRUE(out.result) << c.name << ": " << out.result.error();
      EXPECT_TRUE(testing::read_bytes(target) == archive_body()) << c.name;
    }
  }
}

TEST(ResumableDownload, NoServerMeansADownloadFailureAndNoFiles) {
  kestro::testing::TempFolder dir;
  kestro::testing::HeadlessApp h;
  h.start();
  const fs::path target = dir.path() / "deep" / "er" / "a.zip";
  // Calls the download directly because the helper above needs a running server to take the
  // address from. The port has no listener, so the connection itself fails and there is no HTTP
  // status to report.
  auto result = testing::run(h.app(), download_with_resume(h.app(), testing::fast_settings(1),
                                                           "http://127.0.0.1:" + std::to_string(testing::unused_port()) + download_route,
                                                           target, 10, 34));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("下载失败: ")) << result.error();
  EXPECT_TRUE(fs::is_directory(target.parent_path())) << "the target folder is made before the first request";
  EXPECT_FALSE(fs::exists(part_file_path(target)));
}

}  // namespace
}  // namespace kestro::zoduz
