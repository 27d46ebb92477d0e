// The parent's ends of a child's standard streams: owned descriptors, whole
// reads, line reading, and a relay that drains a stream on a thread of its own
// so that a child writing to two pipes never blocks on one we stopped reading.
#pragma once

#include <csignal>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kestro::platform {

// One owned descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Read end of a pipe from a child.
class ReadPipe {
 public:
  explicit ReadPipe(UniqueFd fd) : fd_(std::move(fd)) {}

  // Up to `size` bytes into `buffer`; 0 at the end of the stream.
  std::expected<std::size_t, std::string> read_some(char* buffer, std::size_t size);
  // Everything until the end of the stream.
  std::expected<std::string, std::string> read_all();

  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// While it lives, a write to a pipe without reader fails with EPIPE in this
// thread instead of raising SIGPIPE, also where SIGPIPE has not been ignored
// process-wide (a test program, a library user).
class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t previous_;
  bool was_pending_ = false;
};

// Write end of a pipe to a child. Closing it is how the child sees the end of
// its input. Writing after the child went away fails with the system's text.
class WritePipe {
 public:
  explicit WritePipe(UniqueFd fd) : fd_(std::move(fd)) {}

  std::expected<void, std::string> write_all(std::string_view bytes);

  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

inline constexpr std::size_t default_line_buffer = 8192;

// Splits a stream into lines. A line is handed out as the bytes the child
// wrote (no decoding), without its "\n" and without a "\r" directly before
// that "\n". A last line without "\n" is kept as it is.
//
// A line longer than `max_line` bytes is handed out in pieces of at most that
// many, so that a writer that never ends its line (a progress bar redrawn
// with "\r", a binary dump) cannot make the reader hold without bound. A
// piece ends before a UTF-8 sequence that would not fit in it whole.
class LineReader {
 public:
  explicit LineReader(ReadPipe pipe, std::size_t buffer_size = default_line_buffer,
                      std::size_t max_line = SIZE_MAX);

  // The next line, or nullopt at the end of the stream.
  std::expected<std::optional<std::string>, std::string> next_line();

 private:
  // The front max_line_ bytes of a longer line (fewer, to keep a UTF-8
  // sequence whole); more than max_line_ bytes are pending.
  std::string take_piece();

  ReadPipe pipe_;
  std::string buffer_;
  std::size_t start_ = 0;  // first byte of buffer_ not yet handed out
  std::size_t end_ = 0;    // one past the last byte read into buffer_
  std::size_t max_line_;
  bool eof_ = false;
};

// Reads a stream line by line on a thread of its own and calls `on_line` for
// each line, in order, until the stream ends or a read fails; then `on_end`
// with the read error, if any. Reading never pauses for a line the callback
// does not want: a consumer that has seen enough ignores the rest, so the
// child can always write.
class LineRelay {
 public:
  using OnLine = std::function<void(std::string line)>;
  using OnEnd = std::function<void(std::optional<std::string> read_error)>;

  static std::expected<LineRelay, std::string> start(LineReader reader, OnLine on_line, OnEnd on_end = {});

  LineRelay(LineRelay&&) noexcept = default;
  LineRelay& operator=(LineRelay&&) noexcept;
  LineRelay(const LineRelay&) = delete;
  LineRelay& operator=(const LineRelay&) = delete;
  // Joins unless join() or detach() was called: a relay that should outlive
  // its handle (a long-running child's output) must be detached explicitly.
  ~LineRelay();

  // Returns when the stream has ended and `on_end` has returned.
  void join();
  void detach();

 private:
  explicit LineRelay(std::thread thread) : thread_(std::move(thread)) {}
  std::thread thread_;
};

// A pipe whose two ends are close-on-exec and numbered 3 or above, so that
// placing one on a child's 0-2 always clears close-on-exec on the copy.
struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};
std::expected<PipeEnds, std::string> make_pipe();

}  // namespace kestro::platform
