/*
 * Decides which chunks of a download produce a report and maps byte counts to a value inside the
 * band. The constructor fixes the step and the opening value; after_chunk then compares each
 * cumulative count with the previous one and keeps the last reported value, so reports strictly
 * rise. A total of zero is handled like a missing one, which also keeps it out of the divisions.
 */
#include "zoduz/download_progress.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace kestro::zoduz {
namespace {

constexpr std::uint64_t min_step = 100'000;
constexpr std::uint64_t unknown_total_step = 50'000;
constexpr double bytes_per_point_unknown_total = 10'000'000.0;

}  // namespace

std::string megabytes_text(std::uint64_t bytes) { return fmt::format("{:.2f}", static_cast<double>(bytes) / 1'000'000.0); }

std::string opening_message(bool continuing, std::uint64_t offset, std::optional<std::uint64_t> total) {
  if (continuing) {
    if (total) return "断点续传... (" + megabytes_text(offset) + " MB / " + megabytes_text(*total) + " MB)";
    return "断点续传... (已下载 " + megabytes_text(offset) + " MB)";
  }
  if (total) return "开始下载... (总大小: " + megabytes_text(*total) + " MB)";
  return "开始下载...";
}

DownloadProgress::DownloadProgress(double band_start, double band_end, std::optional<std::uint64_t> total,
                                   std::uint64_t offset)
    : start_(band_start), end_(band_end), range_(band_end - band_start), total_(total), previous_(offset) {
  if (total_ && *total_ > 0) {
    // A total of 50,000,000 gives a step of 500,000; below 10,000,000 the minimum applies. The
    // step is therefore never zero when after_chunk divides by it.
    step_ = static_cast<std::uint64_t>(std::max(0.01 * static_cast<double>(*total_), static_cast<double>(min_step)));
  } else {
    step_ = unknown_total_step;
  }
  last_ = band_start;
  // A resumed transfer opens where its offset lies: 25 of 100 MB in a band from 10 to 90 opens at
  // 30.
  if (total_ && *total_ > 0 && offset > 0)
    last_ = std::min(band_end, band_start + range_ * static_cast<double>(offset) / static_cast<double>(*total_));
}

std::optional<DownloadProgress::Report> DownloadProgress::after_chunk(std::uint64_t downloaded) {
  // Updated on every call, even when nothing is reported, so a crossing is judged against the
  // preceding chunk.
  const std::uint64_t before = std::exchange(previous_, downloaded);
  // Comparing step numbers makes a large chunk count once: with a step of 100,000, going from
  // 90,000 to 350,000 compares 3 with 0.
  const bool crossed = downloaded / step_ > before / step_;

  if (total_ && *total_ > 0) {
    const double total = static_cast<double>(*total_);
    if (!(downloaded == *total_ || crossed)) return std::nullopt;
    const double candidate = std::min(end_, start_ + range_ * static_cast<double>(downloaded) / total);
    if (!(candidate > last_)) return std::nullopt;
    last_ = candidate;
    return Report{candidate,
                  fmt::format("正在下载... {:.1f}% ({} MB / {} MB)", static_cast<double>(downloaded) / total * 100.0,
                              megabytes_text(downloaded), megabytes_text(*total_)),
                  false};
  }

  // Before the first 50,000 bytes every chunk qualifies, so small transfers show movement too.
  if (!(downloaded < unknown_total_step || crossed)) return std::nullopt;
  // Each 10,000,000 bytes add one point: 25,000,000 bytes in a band from 10 to 90 give 12.5, and
  // the value stops at the band's end.
  const double candidate =
      std::min(end_, start_ + std::min(range_, static_cast<double>(downloaded) / bytes_per_point_unknown_total));
  if (!(candidate > last_)) return std::nullopt;
  last_ = candidate;
  return Report{candidate, "正在下载... (" + megabytes_text(downloaded) + " MB)", true};
}

}  // namespace kestro::zoduz
