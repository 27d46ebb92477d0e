/*
 * Owns pipe descriptors and moves bytes through them. make_pipe creates the two ends; WritePipe
 * sends whole buffers, while a ReadPipe is read directly or moved into a LineReader, which cuts
 * the stream into lines inside one reused buffer. LineRelay moves such a reader onto a thread and
 * hands its lines to callbacks there. System failures come back as text, and interrupted reads and
 * writes are retried.
 */
#include "platform/pipe.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "util/file_io.hpp"

namespace kestro::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// Takes ownership of `fd`, which must not be the descriptor already held: that one is closed
// first.
void UniqueFd::reset(int fd) {
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<std::size_t, std::string> ReadPipe::read_some(char* buffer, std::size_t size) {
  if (!fd_.valid()) return std::unexpected(util::errno_text(EBADF));
  for (;;) {
    // A `size` of 0 also yields 0, which callers would take for the end of the stream, so they
    // must always offer room.
    ssize_t n = ::read(fd_.get(), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(util::errno_text(errno));
  }
}

std::expected<std::string, std::string> ReadPipe::read_all() {
  std::string out;
  char chunk[65536];
  for (;;) {
    auto n = read_some(chunk, sizeof chunk);
    // Bytes collected before a failed read are dropped; the caller gets the error alone.
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(chunk, *n);
  }
}

SigpipeBlock::SigpipeBlock() {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // Remembered so that the destructor does not swallow a SIGPIPE that was already waiting before
  // this object existed.
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous_);
}

// Must run on the thread that built the object, as the signal mask belongs to the thread. A
// SIGPIPE raised by our own write is taken off the queue before the old mask returns; otherwise
// unblocking would deliver it. The zero timeout keeps sigtimedwait from waiting.
SigpipeBlock::~SigpipeBlock() {
  if (!was_pending_) {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const timespec no_wait{};
    if (sigismember(&pending, SIGPIPE) == 1) ::sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

std::expected<void, std::string> WritePipe::write_all(std::string_view bytes) {
  if (!fd_.valid()) return std::unexpected(util::errno_text(EBADF));
  SigpipeBlock quiet;
  while (!bytes.empty()) {
    // A write may take only part of the bytes, so the loop goes on with the rest. After an error
    // some of them may already be in the pipe.
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::errno_text(errno));
    }
    // Without this a write that makes no progress would loop forever.
    if (n == 0) return std::unexpected(util::errno_text(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

LineReader::LineReader(ReadPipe pipe, std::size_t buffer_size, std::size_t max_line)
    : pipe_(std::move(pipe)),
      buffer_(buffer_size == 0 ? default_line_buffer : buffer_size, '\0'),
      max_line_(max_line == 0 ? 1 : max_line) {}

std::string LineReader::take_piece() {
  std::size_t cut = max_line_;
  auto continuation = [&](std::size_t at) {
    return (static_cast<unsigned char>(buffer_[start_ + at]) & 0xC0) == 0x80;
  };
  // Steps back while the byte after the cut continues a UTF-8 sequence. With max_line_ 4 and "abc"
  // followed by the bytes E2 82 AC, the cut moves from 4 to 3, so the piece is "abc" and the three
  // bytes stay together.
  for (int back = 0; back < 3 && cut > 1 && continuation(cut); ++back) --cut;
  if (continuation(cut)) cut = max_line_;  // no sequence boundary near: cut where the limit is
  std::string piece(buffer_, start_, cut);
  start_ += cut;
  return piece;
}

std::expected<std::optional<std::string>, std::string> LineReader::next_line() {
  // Marks where the search for a line feed resumes, so bytes already searched are not scanned
  // again after each read.
  std::size_t scanned = start_;
  for (;;) {
    if (const void* nl = std::memchr(buffer_.data() + scanned, '\n', end_ - scanned)) {
      std::size_t pos = static_cast<const char*>(nl) - buffer_.data();
      std::size_t len = pos - start_;
      if (len > 0 && buffer_[pos - 1] == '\r') --len;
      if (len > max_line_) return take_piece();
      std::string line(buffer_, start_, len);
      start_ = pos + 1;
      return line;
    }
    // No line feed within max_line_ + 1 bytes: the line goes out in pieces.
    if (end_ - start_ > max_line_) return take_piece();
    if (eof_) {
      if (start_ == end_) return std::nullopt;
      std::string line(buffer_, start_, end_ - start_);
      start_ = end_;
      return line;
    }
    // Make room: drop what was handed out, and grow only for a line longer
    // than the buffer.
    if (start_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    scanned = end_;
    // Never far past the longest piece handed out.
    if (end_ == buffer_.size()) {
      // The pending bytes number at most max_line_ here, so this limit still leaves at least one
      // free byte for the read. The test avoids overflow when max_line_ is SIZE_MAX.
      const std::size_t longest = max_line_ < SIZE_MAX ? max_line_ + 1 : SIZE_MAX;
      buffer_.resize(std::min(buffer_.size() * 2, longest));
    }
    auto n = pipe_.read_some(buffer_.data() + end_, buffer_.size() - end_);
    if (!n) return std::unexpected(n.error());
    // Only noted here: the next round hands out an unfinished last line before nullopt is
    // returned.
    if (*n == 0) eof_ = true;
    end_ += *n;
  }
}

std::expected<LineRelay, std::string> LineRelay::start(LineReader reader, OnLine on_line, OnEnd on_end) {
  try {
    std::thread thread(
        [reader = std::move(reader), on_line = std::move(on_line), on_end = std::move(on_end)]() mutable {
          std::optional<std::string> error;
          for (;;) {
            auto line = reader.next_line();
            if (!line) {
              error = line.error();
              break;
            }
            if (!*line) break;
            if (on_line) on_line(std::move(**line));
          }
          // Runs on the relay's thread, after the last on_line call.
          if (on_end) on_end(std::move(error));
        });
    return LineRelay(std::move(thread));
  } catch (const std::system_error& e) {
    return std::unexpected(util::errno_text(e.code().value()));
  }
}

LineRelay& LineRelay::operator=(LineRelay&& other) noexcept {
  if (this != &other) {
    // Assigning to a std::thread that is still joinable ends the program, so the old one is joined
    // first.
    join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

LineRelay::~LineRelay() { join(); }

void LineRelay::join() {
  // A thread cannot join itself, so a call made from a callback returns without waiting.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void LineRelay::detach() {
  if (thread_.joinable()) thread_.detach();
}

namespace {
// Moves a descriptor to 3 or above, keeping close-on-exec.
std::expected<UniqueFd, std::string> above_stdio(int fd) {
  UniqueFd owned(fd);
  if (fd > 2) return owned;
  // The original descriptor is closed when `owned` goes out of scope, on failure too.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(util::errno_text(errno));
  return UniqueFd(moved);
}
}  // namespace

std::expected<PipeEnds, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(util::errno_text(errno));
  // Both ends get an owner before either result is checked, so a failure of one leaks neither. If
  // 0 and 1 were free and pipe2 returned them, they would move to 3 or above here.
  auto read = above_stdio(fds[0]);
  auto write = above_stdio(fds[1]);
  if (!read) return std::unexpected(read.error());
  if (!write) return std::unexpected(write.error());
  return PipeEnds{std::move(*read), std::move(*write)};
}

}  // namespace kestro::platform
