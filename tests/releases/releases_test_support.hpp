// Shared pieces of the release tests: release archives with Unix modes, a
// small program that plays a release, and a capture of the update lines.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "releases/install.hpp"
#include "releases/installed_releases.hpp"
#include "support/log_capture.hpp"
#include "support/zip_builder.hpp"

namespace kestro::releases::testing {

namespace fs = std::filesystem;

// The lines of the update subsystem ("[更新] ", "[update] ") from the
// capture's making on, as "I text", "W text", "E text", "D text".
class LogCapture {
 public:
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : capture_.records())
      if (r.text.starts_with("[更新]") || r.text.starts_with("[update]")) out.push_back(capture_.line(r));
    return out;
  }
  bool has(const std::string& line) const {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }
  bool has_prefix(const std::string& prefix) const {
    for (const auto& l : lines())
      if (l.starts_with(prefix)) return true;
    return false;
  }

 private:
  kestro::testing::LogCapture capture_;
};

// Release archives: every entry carries Unix permission bits.
class ReleaseZip {
 public:
  ReleaseZip& add(std::string name, std::string data, std::uint32_t mode = 0644) {
    zip_.add(std::move(name), std::move(data), mode);
    return *this;
  }
  std::string bytes() const { return zip_.bytes(); }

 private:
  kestro::testing::ZipBuilder zip_;
};

// The started release answers its check run with lib/VERSION, confirms its
// trial as the program does (the state file without it), and writes to
// $KESTRO_TEST_MARKER whether the socket in $KESTRO_TEST_SOCKET (the
// single-instance socket) was still there.
inline const char* release_script =
    "#!/bin/sh\n"
    "here=$(dirname \"$0\")\n"
    "if [ \"$1\" = --version ]; then cat \"$here/lib/VERSION\"; exit 0; fi\n"
    "if [ -n \"$KESTRO_RELEASE_TRIAL\" ]; then\n"
    "  printf '{}' > \"$here/../.confirm\" && mv \"$here/../.confirm\" \"$here/../release-state.json\"\n"
    "fi\n"
    "if [ -e \"$KESTRO_TEST_SOCKET\" ]; then s=socket-held; else s=socket-released; fi\n"
    "printf '%s %s\\n' \"$0\" \"$s\" > \"$KESTRO_TEST_MARKER.part\" && mv \"$KESTRO_TEST_MARKER.part\" \"$KESTRO_TEST_MARKER\"\n";

inline std::string release_archive(const std::string& version = "1.2.0") {
  return ReleaseZip()
      .add("kestro", release_script, 0755)
      .add("lib/", "", 0755)
      .add("lib/VERSION", version + "\n")
      .bytes();
}

// Far above what a check run of the small program takes.
inline constexpr std::chrono::milliseconds check_limit{20'000};

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits (at most 30 s) for a file that another process writes.
inline bool wait_for_file(const fs::path& path) {
  for (int i = 0; i < 3000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

inline void set_marker_env(const fs::path& marker, const fs::path& socket = "/nonexistent-socket") {
  ::setenv("KESTRO_TEST_MARKER", marker.c_str(), 1);
  ::setenv("KESTRO_TEST_SOCKET", socket.c_str(), 1);
}

// Installs `version` below `root` and confirms it, as its first start would;
// nobody holds a trial afterwards.
inline void install_confirmed(const fs::path& root, const std::string& version) {
  auto placed = place_release(root, version, release_archive(version), release_program, check_limit);
  ASSERT_TRUE(placed) << placed.error();
  ASSERT_TRUE(confirm_trial(root, placed->trial.token).value());
}

}  // namespace kestro::releases::testing
