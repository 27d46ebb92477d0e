/*
 * Appended bytes pass through three stages: a memory buffer, write() into the page cache, and
 * write-back to disk. Every write goes through write_gathered(), which advances written_end_ and
 * then lets start_write_back() push out full windows. The offsets keep the order awaited_end_ <=
 * started_end_ <= written_end_. Only sync() waits for the whole file and reports write-back
 * errors.
 */
#include "util/growing_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/file_io.hpp"

namespace kestro::util {

GrowingFile::GrowingFile(int fd, std::uint64_t position) : GrowingFile(fd, position, Shape{}) {}

GrowingFile::GrowingFile(int fd, std::uint64_t position, Shape shape)
    : fd_(fd), shape_(shape), written_end_(position), started_end_(position), awaited_end_(position) {
  gathered_.reserve(shape_.write_size);
}

GrowingFile::~GrowingFile() {
  // A failed last write goes unreported here and nothing is synced, so a caller that needs the
  // outcome calls sync() first.
  if (fd_ < 0) return;
  (void)write_gathered();
  ::close(fd_);
}

std::expected<void, std::string> GrowingFile::append(std::string_view piece) {
  // Counted before the write is tried: the piece stays gathered even when that fails, so handing
  // it in again would store it twice.
  appended_ += piece.size();
  gathered_.append(piece);
  if (gathered_.size() < shape_.write_size) return {};
  return write_gathered();
}

std::expected<void, std::string> GrowingFile::flush() { return write_gathered(); }

std::expected<void, std::string> GrowingFile::sync() {
  if (auto written = write_gathered(); !written) return written;
  if (::fsync(fd_) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<void, std::string> GrowingFile::write_gathered() {
  std::size_t done = 0;
  std::expected<void, std::string> result;
  while (done < gathered_.size()) {
    const ssize_t n = ::write(fd_, gathered_.data() + done, gathered_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = std::unexpected(errno_text(errno));
      break;
    }
    if (n == 0) {
      result = std::unexpected(std::string("write accepted no bytes"));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // What was not taken stays gathered for the next attempt.
  gathered_.erase(0, done);
  // Also reached after an error, since earlier rounds of the loop may have written part.
  written_end_ += done;
  start_write_back();
  return result;
}

void GrowingFile::start_write_back() {
#ifdef __linux__
  const std::uint64_t window = shape_.window;
  if (window == 0) return;
  // Failures are left to sync(): the fsync at the end reports any write-back
  // error, and a file system without this hint simply writes later.
  while (written_end_ - started_end_ >= window) {
    ::sync_file_range(fd_, static_cast<off_t>(started_end_), static_cast<off_t>(window), SYNC_FILE_RANGE_WRITE);
    started_end_ += window;
    // With 8 MiB windows and 4 in flight, starting the fifth makes 40 MiB > 32 MiB, so the first
    // is awaited.
    if (shape_.windows_in_flight > 0 && started_end_ - awaited_end_ > window * shape_.windows_in_flight) {
      ::sync_file_range(fd_, static_cast<off_t>(awaited_end_), static_cast<off_t>(window),
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      awaited_end_ += window;
    }
  }
#endif
}

}  // namespace kestro::util
