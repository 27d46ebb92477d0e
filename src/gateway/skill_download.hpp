// Fetching a skill archive into a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "util/asio.hpp"
#include "util/runtime.hpp"

namespace kestro::gateway {

struct DownloadLimits {
  // A skill archive is a few folders of text and scripts; anything near this
  // size is not one, and must not fill the disk.
  std::uint64_t max_bytes = 256ull * 1024 * 1024;
  std::chrono::milliseconds connect_timeout{30'000};
  // A server that stops sending for this long ends the download.
  std::chrono::seconds stall_timeout{60};
};

// GET `url` (http or https; redirects only to https) and stream a 2xx body
// into `file`, flushed to disk at the end. No file is created for a refused
// status. Errors: "下载失败: ", "下载失败，HTTP 状态码: <code> <reason>",
// "创建文件失败: ", "读取数据失败: ", "写入文件失败: ", "同步文件失败: ".
asio::awaitable<std::expected<void, std::string>> download_to_file(util::Runtime& runtime, std::string url,
                                                                   std::filesystem::path file,
                                                                   DownloadLimits limits = {});

}  // namespace kestro::gateway
