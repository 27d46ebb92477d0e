// The percentage a download reports while it runs: bytes so far over the
// announced total (1.0 when none was announced) times 100, cut to a whole
// number, and reported only when it changed. The value is clamped to
// 0..4294967295 before it becomes an integer, so a missing or lying total
// can never turn into an undefined conversion.
#pragma once

#include <cstdint>
#include <optional>

namespace kestro::updates {

class DownloadProgress {
 public:
  // Counts one piece; the new percentage when it differs from the last one
  // reported (0 is therefore never reported).
  std::optional<std::uint32_t> add(std::uint64_t piece, std::optional<std::uint64_t> total);

 private:
  std::uint64_t downloaded_ = 0;
  std::uint32_t last_ = 0;
};

}  // namespace kestro::updates
