// The contents of a service release as the unzip benchmark packs them: one
// large executable, a few libraries, many scripts and text resources, and
// already-compressed media. Generated from a fixed seed, so every run and
// every machine packs the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestro::bench {

struct PayloadFile {
  std::string name;  // '/'-separated, relative
  std::string data;
  std::uint32_t unix_mode = 0644;
};

struct PayloadShape {
  std::uint64_t executable_bytes = 0;
  std::uint64_t library_bytes = 0;  // split over a few libraries
  std::uint64_t text_bytes = 0;     // split over many small files
  std::uint64_t media_bytes = 0;    // incompressible, split over a few files
};

std::vector<PayloadFile> service_like_files(const PayloadShape& shape);

std::uint64_t total_bytes(const std::vector<PayloadFile>& files);

}  // namespace kestro::bench
