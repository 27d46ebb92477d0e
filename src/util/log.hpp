// The logging facility: level Info, one line per record
// "[%Y-%m-%d %H:%M:%S] [LEVEL] message", to standard output and to one log
// file that starts over when the next line would take it past its size limit
// (one file kept). Everything logs through spdlog's default logger.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include <spdlog/spdlog.h>

namespace kestro::util {

inline constexpr std::size_t log_file_limit = 40'000;

struct LogOptions {
  std::filesystem::path folder;  // empty: standard output only
  std::string file_name = "Kestro.log";
  std::size_t file_limit = log_file_limit;
  bool to_stdout = true;
};

// Installs the facility as the default logger. Fails (and keeps logging to
// standard output) when the log folder or file cannot be opened.
std::expected<void, std::string> init_logging(const LogOptions& options);

// The line for one record, without its line feed.
std::string format_log_line(spdlog::level::level_enum level, std::string_view message,
                            std::chrono::system_clock::time_point when);

}  // namespace kestro::util
