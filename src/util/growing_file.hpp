// A file that a transfer appends to piece by piece, written the way a large
// download wants it on disk: the pieces are gathered into large writes, and
// the disk starts writing the file while it still grows, so that the sync at
// the end finds little left to do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestro::util {

class GrowingFile {
 public:
  // How the file is written; the defaults suit an archive of some hundred
  // megabytes on a local disk.
  struct Shape {
    // Pieces are gathered up to this many bytes before they are written.
    std::size_t write_size = 1024 * 1024;
    // Each time this many bytes past the last window have been written, the
    // disk write of that window is started; 0 leaves it to the system.
    std::uint64_t window = 8 * 1024 * 1024;
    // Windows whose disk write may be under way at once; the writer awaits
    // the oldest beyond that, which keeps the file's share of the page cache
    // small when the disk is slower than the network. 0: never awaited.
    unsigned windows_in_flight = 4;
  };

  // Takes `fd`, open for writing, whose next byte lands at `position` (0 for
  // a new file, the length of one that is appended to).
  GrowingFile(int fd, std::uint64_t position);
  GrowingFile(int fd, std::uint64_t position, Shape shape);
  // Writes what is still gathered, as far as it can, and closes: a failed
  // transfer keeps every byte it delivered.
  ~GrowingFile();
  GrowingFile(const GrowingFile&) = delete;
  GrowingFile& operator=(const GrowingFile&) = delete;

  // Takes one piece. The error is the system's text of a failed write (or
  // "write accepted no bytes"); what failed to be written stays gathered.
  std::expected<void, std::string> append(std::string_view piece);
  // Writes what is gathered.
  std::expected<void, std::string> flush();
  // Writes what is gathered and waits until the whole file is on disk.
  std::expected<void, std::string> sync();

  // Bytes handed to append() so far, counted from the position given.
  std::uint64_t appended() const { return appended_; }

 private:
  std::expected<void, std::string> write_gathered();
  void start_write_back();

  int fd_;
  Shape shape_;
  std::string gathered_;
  std::uint64_t appended_ = 0;
  std::uint64_t written_end_;   // file offset up to which write() has taken the bytes
  std::uint64_t started_end_;   // ... up to which the disk write has been started
  std::uint64_t awaited_end_;   // ... up to which it has been awaited
};

}  // namespace kestro::util
