/*
 * Streams a download straight to a file under a size limit and reports success only once the data
 * is synced and closed. The head callback opens the file, the data callback writes to it, and the
 * coroutine finishes or reports the error. A failure after the open leaves a partial file behind,
 * so its presence alone doesn't mean success.
 */
#include "gateway/skill_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "net/http_client.hpp"
#include "net/status_text.hpp"
#include "util/file_io.hpp"

namespace kestro::gateway {
namespace {

// The archive file; the sink callbacks run one at a time on the transfer's thread.
struct ArchiveFile {
  int fd = -1;
  bool head_seen = false;
  std::uint64_t written = 0;
  // Closes the descriptor on the error paths that return early.
  ~ArchiveFile() {
    if (fd >= 0) ::close(fd);
  }
};

std::string too_large_text(std::uint64_t limit) {
  return "下载失败: 文件大小超过上限 (" + std::to_string(limit) + " 字节)";
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> download_to_file(util::Runtime& runtime, std::string url,
                                                                   std::filesystem::path file,
                                                                   DownloadLimits limits) {
  net::HttpRequest request;
  request.url = std::move(url);
  request.redirects = net::RedirectPolicy::https_only;
  request.connect_timeout = limits.connect_timeout;
  request.low_speed_limit = 1;
  request.low_speed_time = limits.stall_timeout;

  auto out = std::make_shared<ArchiveFile>();
  net::BodySink sink;
  // `file` is captured by reference and lives in this coroutine's frame, so the callback must not
  // run after the coroutine has ended.
  sink.on_head = [out, &file, limits](const net::ResponseHead& head) -> std::expected<void, std::string> {
    out->head_seen = true;
    if (head.status < 200 || head.status > 299)
      return std::unexpected("下载失败，HTTP 状态码: " + net::status_text(head.status));
    // Status and declared length are checked before the open, because O_TRUNC would empty an
    // existing file.
    if (auto declared = head.content_length(); declared && *declared > limits.max_bytes)
      return std::unexpected(too_large_text(limits.max_bytes));
    out->fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out->fd < 0) return std::unexpected("创建文件失败: " + util::errno_text(errno));
    return {};
  };
  sink.on_data = [out, limits](std::string_view piece) -> std::expected<void, std::string> {
    // Counts the bytes that really arrive, since a response may declare no length.
    if (out->written + piece.size() > limits.max_bytes) return std::unexpected(too_large_text(limits.max_bytes));
    // write may take only part: of 10000 bytes it might accept 4096, and the loop then offers the
    // remaining 5904.
    while (!piece.empty()) {
      const ssize_t n = ::write(out->fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected("写入文件失败: " + util::errno_text(errno));
      // Without this exit, a write that accepts nothing would repeat forever.
      if (n == 0) return std::unexpected(std::string("写入文件失败: write accepted no bytes"));
      piece.remove_prefix(static_cast<std::size_t>(n));
      out->written += static_cast<std::uint64_t>(n);
    }
    return {};
  };

  net::HttpClient client(runtime);
  auto head = co_await client.fetch_to(std::move(request), std::move(sink));
  if (!head) {
    const net::HttpError& e = head.error();
    // Refusals by the sink already carry their whole text.
    if (e.kind == net::HttpErrorKind::http || e.kind == net::HttpErrorKind::write) co_return std::unexpected(e.text);
    if (out->head_seen) co_return std::unexpected("读取数据失败: " + e.text);
    co_return std::unexpected("下载失败: " + e.text);
  }
  if (out->fd < 0) co_return std::unexpected(std::string("下载失败: no response arrived"));
  if (::fsync(out->fd) != 0) co_return std::unexpected("同步文件失败: " + util::errno_text(errno));
  // Clearing the field first keeps the destructor from closing the same number again, which might
  // by then belong to another file.
  const int fd = std::exchange(out->fd, -1);
  if (::close(fd) != 0) co_return std::unexpected("同步文件失败: " + util::errno_text(errno));
  co_return std::expected<void, std::string>{};
}

}  // namespace kestro::gateway
