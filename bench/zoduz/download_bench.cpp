// Download throughput on loopback: the start-up's resumable download, with
// the settings the application runs with, against curl fetching the same
// URL from the same fake download server in the same run.
//
//   kestro_zoduz_bench_download <work folder> [rounds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "bench_timing.hpp"
#include "fakes/fake_download_server.hpp"
#include "figure_table.hpp"
#include "headless_run.hpp"
#include "huge_page_heap.hpp"
#include "reference_tools.hpp"
#include "support/headless_app.hpp"
#include "zoduz/resumable_download.hpp"
#include "zoduz/service_files.hpp"
#include "zoduz/zoduz_settings.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestro;
using bench::Contender;
using bench::Seconds;

constexpr std::uint64_t file_bytes = 200'000'000;
constexpr const char* version = "1.0.6";
// The share of the progress bar the start-up hands to the download.
constexpr double band_start = 10;
constexpr double band_end = 34;

// An archive is incompressible, and so are these bytes: no layer on the way
// can make the transfer cheaper than it would be for the real file.
std::string archive_like_bytes(std::uint64_t size) {
  std::string bytes(size, '\0');
  std::mt19937_64 random(20240601);
  for (std::uint64_t at = 0; at + 8 <= size; at += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + at, &word, 8);
  }
  return bytes;
}

std::string check_size(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return "no file arrived: " + ec.message();
  if (size != file_bytes) return "wrong size " + std::to_string(size);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <work folder> [rounds]\n", argv[0]);
    return 2;
  }
  bench::restart_with_huge_page_heap(argv);
  const fs::path work = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  for (const char* tool : {"curl"})
    if (!bench::tool_available(tool)) {
      std::fprintf(stderr, "%s is missing (Debian package curl)\n", tool);
      return 2;
    }

  const std::string route = fakes::service_archive_route(version);
  fakes::FakeDownloadServer server({{route, fakes::FakeFile{200, archive_like_bytes(file_bytes)}}});

  // The real settings; only the download base points at the loopback fake.
  zoduz::ZoduzSettings settings = zoduz::ZoduzSettings::defaults();
  settings.download_base = server.base_url();
  const std::string url = zoduz::archive_download_url(settings.download_base, version);

  const fs::path app_root = work / "app";
  auto app_holder = std::make_unique<testing::HeadlessApp>(testing::temp_paths(app_root));
  testing::HeadlessApp& app = *app_holder;
  app.start();

  const fs::path ours_target = work / "ours" / zoduz::archive_file_name(version);
  const fs::path curl_target = work / "curl" / zoduz::archive_file_name(version);
  const std::vector<std::string> curl_get{"curl", "-s", "--noproxy", "*", "-o", curl_target.string(), url};
  const std::vector<std::string> curl_head{"curl", "-s", "--noproxy", "*", "-I", "-o", "/dev/null", url};

  struct Row {
    Contender figures;
    std::function<std::expected<void, std::string>()> run;
    fs::path result;  // the file the run must leave behind; empty: none
  };
  std::vector<Row> rows;
  rows.push_back({{"download_with_resume (HEAD + GET + fsync)"},
                  [&]() -> std::expected<void, std::string> {
                    auto download = zoduz::download_with_resume(app.app(), settings, url, ours_target, band_start, band_end);
                    return bench::run_on(app.app(), std::move(download));
                  },
                  ours_target});
  rows.push_back({{"curl -s -o"}, [&] { return bench::run_tool(curl_get); }, curl_target});
  // The same requests and the same durability as ours, so that the gap to
  // the plain curl row can be told apart from the fake's answer to HEAD.
  rows.push_back({{"curl -I, curl -o, fsync"},
                  [&]() -> std::expected<void, std::string> {
                    if (auto head = bench::run_tool(curl_head); !head) return head;
                    if (auto get = bench::run_tool(curl_get); !get) return get;
                    return bench::sync_files(curl_target);
                  },
                  curl_target});
  rows.push_back({{"  of which curl -I alone", {}, {}, false}, [&] { return bench::run_tool(curl_head); }, {}});

  // One warm-up round, then the measured ones; the contenders take turns so
  // that drift of the machine touches all of them alike.
  for (int round = 0; round <= rounds; ++round) {
    for (Row& row : rows) {
      if (!row.figures.failure.empty()) continue;
      bench::fresh_folder(ours_target.parent_path());
      bench::fresh_folder(curl_target.parent_path());
      bench::settle_disk();
      std::expected<void, std::string> result;
      const Seconds took = bench::time_once([&] { result = row.run(); });
      if (!result) row.figures.failure = result.error();
      else if (!row.result.empty()) row.figures.failure = check_size(row.result);
      if (round > 0 && row.figures.failure.empty()) row.figures.add(took);
    }
  }
  app_holder.reset();
  fs::remove_all(app_root);
  fs::remove_all(ours_target.parent_path());
  fs::remove_all(curl_target.parent_path());

  std::vector<Contender> figures;
  for (const Row& row : rows) figures.push_back(row.figures);
  bench::print_table("download of " + std::to_string(file_bytes / 1'000'000) + " MB from the fake download server on " +
                         "127.0.0.1, " + std::to_string(rounds) + " rounds after a warm-up",
                     figures, 1, file_bytes);
  return 0;
}
