// When the archive download reports its progress, and with which texts.
// Pure, so that every chunk pattern can be checked without a network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestro::zoduz {

// Bytes as decimal megabytes with two decimals: 52,428,800 is "52.43".
std::string megabytes_text(std::uint64_t bytes);

// The message of the event sent once the part file is open.
std::string opening_message(bool continuing, std::uint64_t offset, std::optional<std::uint64_t> total);

// Progress of one transfer within the band [start, end]. A chunk qualifies
// for an event when the byte count reaches the total or passes the next
// step (1 % of the total, at least 100,000 bytes; 50,000 bytes without a
// total), however large the chunks are; a qualifying chunk sends only when
// the value rose.
class DownloadProgress {
 public:
  struct Report {
    double progress = 0;
    std::string message;
    bool with_log_line = false;  // without a total the line also goes to the log first
  };

  DownloadProgress(double band_start, double band_end, std::optional<std::uint64_t> total, std::uint64_t offset);

  // The value of the opening event.
  double opening() const { return last_; }

  // After a chunk has been written; `downloaded` counts the offset too.
  std::optional<Report> after_chunk(std::uint64_t downloaded);

 private:
  double start_;
  double end_;
  double range_;
  std::optional<std::uint64_t> total_;
  std::uint64_t step_;
  std::uint64_t previous_;
  double last_;
};

}  // namespace kestro::zoduz
