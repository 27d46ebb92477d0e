#include "util/log.hpp"

#include <fcntl.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "util/file_io.hpp"
#include "util/time_format.hpp"

namespace kestro::util {
namespace {

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    default: return "ERROR";
  }
}

std::string line_of(const spdlog::details::log_msg& msg) {
  return format_log_line(msg.level, std::string_view(msg.payload.data(), msg.payload.size()), msg.time) + "\n";
}

class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    auto line = line_of(msg);
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  void flush_() override { std::fflush(stdout); }
};

// Appends lines to one file; when the next line would pass the limit the file
// starts over empty, so at most `limit` bytes and one file are ever kept.
class SizeLimitedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  SizeLimitedFileSink(std::filesystem::path path, std::size_t limit, int fd, std::size_t size)
      : path_(std::move(path)), limit_(limit), fd_(fd), size_(size) {}
  ~SizeLimitedFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    auto line = line_of(msg);
    if (size_ > 0 && size_ + line.size() > limit_) {
      if (::ftruncate(fd_, 0) == 0) size_ = 0;
    }
    if (append_whole(line)) size_ += line.size();
  }
  void flush_() override {}

 private:
  // A line the disk could only take part of is taken back, so that the next
  // record does not run on from its cut end: the file holds whole lines. The
  // end it is cut back to is the file's own, not the count kept here, which
  // a file emptied meanwhile would make reach past it.
  bool append_whole(std::string_view line) {
    struct stat st {};
    const off_t end = ::fstat(fd_, &st) == 0 ? st.st_size : static_cast<off_t>(size_);
    std::size_t written = 0;
    while (written < line.size()) {
      ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    if (written == line.size()) return true;
    if (written > 0 && ::ftruncate(fd_, end) != 0) size_ += written;
    return false;
  }

  std::filesystem::path path_;
  std::size_t limit_;
  int fd_;
  std::size_t size_;
};

}  // namespace

std::string format_log_line(spdlog::level::level_enum level, std::string_view message,
                            std::chrono::system_clock::time_point when) {
  std::string line;
  line.reserve(message.size() + 32);
  line += '[';
  line += local_time_text(when);
  line += "] [";
  line += level_name(level);
  line += "] ";
  line += message;
  return line;
}

std::expected<void, std::string> init_logging(const LogOptions& options) {
  std::vector<spdlog::sink_ptr> sinks;
  if (options.to_stdout) sinks.push_back(std::make_shared<StdoutSink>());
  std::string failure;
  if (!options.folder.empty()) {
    std::error_code ec;
    make_private_folders(options.folder, ec);
    auto path = options.folder / options.file_name;
    // O_APPEND keeps each line whole; truncation resets the end of file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      failure = "cannot open log file " + path.string() + ": " + errno_text(errno);
    } else {
      struct stat st{};
      std::size_t size = ::fstat(fd, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
      sinks.push_back(std::make_shared<SizeLimitedFileSink>(path, options.file_limit, fd, size));
    }
  }
  auto logger = std::make_shared<spdlog::logger>("kestro", sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(logger);
  if (!failure.empty()) return std::unexpected(failure);
  return {};
}

}  // namespace kestro::util
