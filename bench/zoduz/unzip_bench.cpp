// Unpacking a service-sized archive, once with Deflate and once with
// Zstandard entries: the start-up's unpack against bsdtar on the same file
// in the same run.
//
//   kestro_zoduz_bench_unzip <work folder> [rounds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_timing.hpp"
#include "compressed_zip_writer.hpp"
#include "figure_table.hpp"
#include "reference_tools.hpp"
#include "service_like_payload.hpp"
#include "util/zip_reader.hpp"
#include "zoduz/archive_unpack.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestro;
using bench::Contender;
using bench::Seconds;

// About 75 MB of contents that pack into an archive of about 50 MB.
constexpr bench::PayloadShape shape{
    .executable_bytes = 12'000'000,
    .library_bytes = 6'000'000,
    .text_bytes = 28'000'000,
    .media_bytes = 29'000'000,
};

// One compression to measure: `id` goes to the archive writer, `file_stem` into the archive's file
// name and `name` into the printed text.
struct Method {
  std::uint16_t id;
  const char* file_stem;
  const char* name;
};

// Packs `files` once with the given method, lets three contenders unpack that same archive in
// turn, and prints their table. The archive and the output folder are removed before it returns.
void measure(const fs::path& work, const std::vector<bench::PayloadFile>& files, Method method, int rounds) {
  const fs::path archive = work / (std::string("service-") + method.file_stem + ".zip");
  auto written = bench::write_compressed_zip(archive, files, method.id);
  if (!written) {
    std::printf("%s: the archive could not be written: %s\n\n", method.name, written.error().c_str());
    return;
  }
  const std::uint64_t contents = bench::total_bytes(files);
  const fs::path out = work / "unpacked";

  // The order matters: the loop below picks the contender by index, and print_table gets index 1,
  // the plain bsdtar row, as reference.
  std::vector<Contender> rows{{"unzip_archive_task (one syncfs)"}, {"bsdtar -xf"}, {"bsdtar -xf, then fsync"}};
  auto ours = [&](Contender& row) {
    std::expected<void, std::string> result;
    const Seconds took = bench::time_once([&] { result = zoduz::unzip_archive_task(archive, out); });
    if (!result) row.failure = result.error();
    return took;
  };
  auto bsdtar = [&](Contender& row, bool then_sync) {
    std::expected<void, std::string> result;
    const Seconds took = bench::time_once([&] {
      result = bench::run_tool({"bsdtar", "-xf", archive.string(), "-C", out.string()});
      // Inside the timed lambda, so the cost of the fsync calls counts towards the third row.
      if (result && then_sync) result = bench::sync_files(out);
    });
    if (!result) row.failure = result.error();
    return took;
  };

  // Round 0 is the warm-up and is not recorded: with `rounds` at 5 each contender unpacks six
  // times and adds five figures.
  for (int round = 0; round <= rounds; ++round) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      Contender& row = rows[i];
      // A contender that failed once sits out the remaining rounds, and its row shows the failure
      // even if earlier rounds gave figures.
      if (!row.failure.empty()) continue;
      // Emptying comes before settling, so that the writes caused by deleting the last output are
      // also flushed before the clock starts.
      bench::fresh_folder(out);
      bench::settle_disk();
      const Seconds took = i == 0 ? ours(row) : bsdtar(row, i == 2);
      // Checked after the clock has stopped. A tool may report success and still leave data out,
      // and its short time must not count as a figure.
      if (row.failure.empty() && bench::bytes_below(out) != contents)
        row.failure = "unpacked " + std::to_string(bench::bytes_below(out)) + " bytes of " + std::to_string(contents);
      if (round > 0 && row.failure.empty()) row.add(took);
    }
  }
  fs::remove_all(out);
  fs::remove(archive);

  // `written` holds a value here, as a failed write returned early. Sizes are cut to whole
  // megabytes, so 50,900,000 bytes show as 50 MB.
  bench::print_table(std::string("unzip, ") + method.name + ": archive " + std::to_string(*written / 1'000'000) +
                         " MB, " + std::to_string(files.size()) + " files, " + std::to_string(contents / 1'000'000) +
                         " MB unpacked (MB/s of unpacked bytes), " + std::to_string(rounds) +
                         " rounds after a warm-up",
                     rows, 1, contents);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <work folder> [rounds]\n", argv[0]);
    return 2;
  }
  const fs::path work = argv[1];
  // atoi gives 0 for text that is no number, which max raises to one measured round.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  if (!bench::tool_available("bsdtar")) {
    std::fprintf(stderr, "bsdtar is missing (Debian package libarchive-tools)\n");
    return 2;
  }
  // Generated once and shared, so that both tables are about the same contents and differ only in
  // the compression.
  const auto files = bench::service_like_files(shape);
  measure(work, files, {util::zip_method_deflate, "deflate", "deflate"}, rounds);
  measure(work, files, {util::zip_method_zstd, "zstd", "zstd (method 93)"}, rounds);
  return 0;
}
