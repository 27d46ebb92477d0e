#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/file_io.hpp"
#include "util/growing_file.hpp"
#include "util_test_support.hpp"

using namespace kestro::util;
namespace fs = std::filesystem;

namespace {

// Bytes that differ from one offset to the next, so that a piece written
// twice, out of order or not at all shows in the content.
std::string numbered_bytes(std::size_t size, std::size_t seed = 0) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
  return bytes;
}

int open_for_writing(const fs::path& path, bool append) {
  return append ? ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)
                : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

}  // namespace

// The file holds exactly the pieces in order, however their sizes fall
// against the gathered writes and the write-back windows, for a new file and
// for one that is continued.
TEST(GrowingFile, HoldsEveryPieceInOrder) {
  struct Case {
    const char* name;
    GrowingFile::Shape shape;
    std::vector<std::size_t> pieces;
    std::size_t existing = 0;  // bytes already in the file, which is appended to
  } cases[] = {
      {"pieces smaller than a write", {64, 256, 2}, {10, 10, 30, 1, 13, 200, 7}},
      {"a piece larger than a write", {64, 256, 2}, {5, 1000, 3}},
      {"pieces that fill writes exactly", {64, 128, 1}, {64, 64, 32, 32, 64}},
      {"several windows, the oldest awaited", {100, 300, 1}, std::vector<std::size_t>(40, 77)},
      {"write-back left to the system", {100, 0, 0}, std::vector<std::size_t>(10, 55)},
      {"every piece written at once", {0, 256, 2}, {3, 300, 50}},
      {"continued after earlier bytes", {64, 256, 2}, {100, 500, 9}, 333},
      {"the defaults, over several windows", {}, std::vector<std::size_t>(300, 100'003)},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path path = dir.path() / "f.part";
    const std::string earlier = numbered_bytes(c.existing, 99);
    if (c.existing > 0) {
      ASSERT_TRUE(write_file_atomic(path, earlier)) << c.name;
    }

    std::string expected = earlier;
    {
      const int fd = open_for_writing(path, c.existing > 0);
      ASSERT_GE(fd, 0) << c.name;
      GrowingFile file(fd, c.existing, c.shape);
      std::size_t seed = 0;
      for (std::size_t size : c.pieces) {
        const std::string piece = numbered_bytes(size, ++seed);
        ASSERT_TRUE(file.append(piece)) << c.name;
        expected += piece;
      }
      EXPECT_EQ(file.appended(), expected.size() - c.existing) << c.name;
      ASSERT_TRUE(file.sync()) << c.name;
      EXPECT_EQ(fs::file_size(path), expected.size()) << c.name << ": on disk before the file is closed";
    }
    EXPECT_TRUE(*read_file(path) == expected) << c.name;
  }
}

// A transfer that fails leaves the file to be continued later: what was
// gathered but not yet written reaches the file when the writer goes, with
// or without a flush.
TEST(GrowingFile, GatheredBytesAreNotLostWhenTheWriterEnds) {
  for (bool flush_first : {false, true}) {
    TempDir dir;
    const fs::path path = dir.path() / "f.part";
    const std::string bytes = numbered_bytes(1000);
    {
      GrowingFile file(open_for_writing(path, false), 0, {4096, 8192, 1});
      ASSERT_TRUE(file.append(std::string_view(bytes).substr(0, 600)));
      ASSERT_TRUE(file.append(std::string_view(bytes).substr(600)));
      EXPECT_EQ(fs::file_size(path), 0u) << "still gathered";
      if (flush_first) {
        ASSERT_TRUE(file.flush());
        EXPECT_EQ(fs::file_size(path), bytes.size());
      }
    }
    EXPECT_TRUE(*read_file(path) == bytes) << (flush_first ? "flushed" : "dropped");
  }
}

// A write the system refuses is an error with the system's text, both when
// a piece fills a write and when the rest is flushed or synced.
TEST(GrowingFile, ARefusedWriteIsAnError) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  GrowingFile file(fd, 0, {16, 64, 1});
  auto small = file.append("0123456789");
  EXPECT_TRUE(small) << "gathered, not yet written";
  auto filled = file.append("0123456789");
  ASSERT_FALSE(filled);
  EXPECT_NE(filled.error().find("No space left on device"), std::string::npos) << filled.error();
  auto flushed = file.flush();
  ASSERT_FALSE(flushed) << "what failed stays gathered and fails again";
  auto synced = file.sync();
  ASSERT_FALSE(synced);
  EXPECT_NE(synced.error().find("No space left on device"), std::string::npos) << synced.error();
}
