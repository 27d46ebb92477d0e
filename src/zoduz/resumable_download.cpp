#include "zoduz/resumable_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>

#include "net/http_client.hpp"
#include "net/status_text.hpp"
#include "util/file_io.hpp"
#include "util/growing_file.hpp"
#include "zoduz/download_progress.hpp"
#include "zoduz/service_files.hpp"
#include "zoduz/zoduz_events.hpp"

namespace kestro::zoduz {
namespace {

namespace fs = std::filesystem;

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The part file's length, 0 when it is missing or unreadable.
std::uint64_t existing_size(const fs::path& part) {
  struct stat info{};
  if (::stat(part.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

bool part_exists(const fs::path& part) {
  struct stat info{};
  return ::stat(part.c_str(), &info) == 0;
}

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

std::expected<void, std::string> rename_part(const fs::path& part, const fs::path& target) {
  if (::rename(part.c_str(), target.c_str()) != 0) return std::unexpected("重命名文件失败: " + util::errno_text(errno));
  return {};
}

// What one GET learned while it ran; the sink's callbacks fill it on the
// transfer's thread, the coroutine reads it once the transfer has ended.
struct Transfer {
  bool head_seen = false;
  // A resume the server refused with 416, and the length it gave with it.
  bool range_refused = false;
  std::optional<std::uint64_t> refused_complete_length;
  // A 206 for another range than the one asked for: the part file was
  // dropped and the whole archive is to be asked for.
  bool restart = false;

  // More bytes came than the archive has: the part file holds no archive.
  bool overlong = false;

  std::optional<util::GrowingFile> file;  // the part file, once the head has been accepted
  std::uint64_t offset = 0;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::optional<DownloadProgress> progress;
};

// An archive of a few hundred megabytes is read from the socket in pieces of
// this size (libcurl hands them on in 16 KiB parts, which the part file
// gathers into writes of its own size).
constexpr std::size_t download_receive_buffer = 1024 * 1024;

net::HttpRequest base_request(const ZoduzSettings& settings, std::string method, const std::string& url) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = url;
  request.connect_timeout = settings.download_connect_timeout;
  request.low_speed_limit = settings.download_low_speed_limit;
  request.low_speed_time = settings.download_low_speed_time;
  request.redirects = settings.download_redirects;
  return request;
}

// The decision on the final response's head, and the opening of the part file.
std::expected<void, std::string> accept_head(shell::App& app, Transfer& t, const net::ResponseHead& head,
                                             const fs::path& part, std::optional<std::uint64_t> remote_size,
                                             double band_start, double band_end) {
  t.head_seen = true;
  const int status = head.status;
  std::optional<ContentRange> range;
  if (auto value = head.headers.get("Content-Range")) range = parse_content_range(*value);

  if (status == 416 && t.offset > 0) {
    t.range_refused = true;
    if (range) t.refused_complete_length = range->complete_length;
    return std::unexpected("下载失败，HTTP 状态码: " + net::status_text(status));
  }
  if (status < 200 || status > 299) return std::unexpected("下载失败，HTTP 状态码: " + net::status_text(status));

  // A 206 counts as the continuation only when it starts where our part
  // file ends; any other range is no continuation of ours.
  const std::optional<std::uint64_t> range_first = range ? range->first : std::nullopt;
  bool continuing = status == 206 && (!range_first || *range_first == t.offset);
  const std::uint64_t first = range_first.value_or(0);  // where a 206 that is no continuation starts
  if (!continuing && t.offset > 0) {
    report_log(app, "WARN",
               status == 206 ? "服务器返回的 206 从 " + std::to_string(first) + " 字节开始而非 " +
                                   std::to_string(t.offset) + " 字节，从头开始下载"
                             : std::string("服务器返回 200 而非 206，从头开始下载"));  // one text for every such status
    remove_quietly(part);
    t.offset = 0;
    // Only a body from byte 0 can begin the file; any other part is asked
    // for again whole.
    if (status == 206 && first != 0) {
      t.restart = true;
      return std::unexpected(std::string("下载失败: 服务器返回的范围与请求不符"));
    }
  } else if (!continuing && status == 206 && first != 0) {
    // Written from byte 0 it would make a file of the wrong bytes.
    return std::unexpected("下载失败: 服务器返回的 206 从 " + std::to_string(first) + " 字节开始，而非 0 字节");
  }

  if (remote_size) {
    t.total = remote_size;
  } else if (status == 206 && !continuing && range && range->complete_length) {
    t.total = range->complete_length;
  } else if (auto declared = head.content_length()) {
    t.total = *declared + t.offset;
  }
  t.downloaded = t.offset;
  t.progress.emplace(band_start, band_end, t.total, t.offset);

  if (continuing) {
    const int fd = ::open(part.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return std::unexpected("打开 part 文件失败: " + util::errno_text(errno));
    t.file.emplace(fd, t.offset);
  } else {
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected("创建 part 文件失败: " + util::errno_text(errno));
    t.file.emplace(fd, 0);
  }
  report_progress(app, "download", t.progress->opening(), opening_message(continuing, t.offset, t.total));
  return {};
}

std::string size_check_text(std::uint64_t length, std::uint64_t total) {
  return "下载文件大小校验失败（实际: " + std::to_string(length) + " 字节, 预期: " + std::to_string(total) +
         " 字节），请重试";
}

std::expected<void, std::string> write_chunk(shell::App& app, Transfer& t, std::string_view piece) {
  // A body that runs past the known size fails the size check at once,
  // rather than once a server that never stops has filled the disk.
  if (t.total && piece.size() > *t.total - t.downloaded) {
    t.overlong = true;
    return std::unexpected(size_check_text(t.downloaded + piece.size(), *t.total));
  }
  if (auto written = t.file->append(piece); !written) return std::unexpected("写入文件失败: " + written.error());
  t.downloaded += piece.size();
  if (auto report = t.progress->after_chunk(t.downloaded)) {
    if (report->with_log_line) report_log(app, "INFO", report->message);
    report_progress(app, "download", report->progress, std::move(report->message));
  }
  return {};
}

// The last gathered bytes, sync, size check and rename, on the blocking pool.
std::expected<void, std::string> finish_part(Transfer& t, const fs::path& part, const fs::path& target) {
  if (auto written = t.file->flush(); !written) return std::unexpected("写入文件失败: " + written.error());
  if (auto synced = t.file->sync(); !synced) return std::unexpected("同步文件失败: " + synced.error());
  if (t.total) {
    const std::uint64_t length = existing_size(part);
    if (length != *t.total) {
      remove_quietly(part);
      return std::unexpected(size_check_text(length, *t.total));
    }
  }
  return rename_part(part, target);
}

}  // namespace

ContentRange parse_content_range(std::string_view value) {
  ContentRange range;
  while (value.starts_with(' ')) value.remove_prefix(1);
  if (!value.starts_with("bytes ")) return range;
  value.remove_prefix(6);
  auto slash = value.find('/');
  std::string_view span = value.substr(0, slash);
  if (slash != std::string_view::npos) range.complete_length = parse_decimal(value.substr(slash + 1));
  if (auto dash = span.find('-'); dash != std::string_view::npos) range.first = parse_decimal(span.substr(0, dash));
  return range;
}

asio::awaitable<std::expected<void, std::string>> download_with_resume(shell::App& app, const ZoduzSettings& settings,
                                                                       std::string url, fs::path target,
                                                                       double band_start, double band_end) {
  net::HttpClient client(app.runtime());
  const fs::path part = part_file_path(target);

  if (target.has_parent_path()) {
    std::error_code ec;
    util::make_private_folders(target.parent_path(), ec);
    if (ec) co_return std::unexpected("创建目录失败: " + util::errno_text(ec.value()));
  }

  // The size the server announces, when it does; without it the download
  // still runs, only the completeness check then relies on the GET answer.
  std::optional<std::uint64_t> remote_size;
  net::HttpRequest size_probe = base_request(settings, "HEAD", url);
  if (auto head = co_await client.fetch(std::move(size_probe))) {
    if (head->status >= 200 && head->status <= 299)
      if (auto length = head->content_length(); length && *length > 0) remote_size = length;
  }

  if (remote_size) {
    const std::uint64_t existing = existing_size(part);
    if (existing > 0 && existing == *remote_size && part_exists(part)) {
      report_log(app, "INFO", "part 文件大小与远程一致 (" + std::to_string(*remote_size) + " 字节)，直接重命名");
      if (auto renamed = rename_part(part, target); !renamed) co_return std::unexpected(renamed.error());
      report_progress(app, "download", band_end, "下载完成");
      co_return std::expected<void, std::string>{};
    }
    if (existing > *remote_size) {
      report_log(app, "WARN",
                 "part 文件大小 (" + std::to_string(existing) + ") 超过远程文件 (" + std::to_string(*remote_size) +
                     ")，删除重下");
      remove_quietly(part);
    }
  }

  // A refused resume (416), or one answered with another range, is retried
  // once from byte 0.
  for (int attempt = 0;; ++attempt) {
    auto t = std::make_shared<Transfer>();
    t->offset = part_exists(part) ? existing_size(part) : 0;

    net::HttpRequest request = base_request(settings, "GET", url);
    request.receive_buffer = download_receive_buffer;
    if (t->offset > 0) {
      report_log(app, "INFO", "断点续传：从 " + std::to_string(t->offset) + " 字节处继续下载");
      request.range_start = t->offset;
    }

    net::BodySink sink;
    sink.on_head = [&app, t, part, remote_size, band_start, band_end](const net::ResponseHead& head) {
      return accept_head(app, *t, head, part, remote_size, band_start, band_end);
    };
    sink.on_data = [&app, t](std::string_view piece) { return write_chunk(app, *t, piece); };

    auto fetched = co_await client.fetch_to(std::move(request), std::move(sink));
    if (!fetched && t->overlong) {
      auto drop = [t, part] {
        t->file.reset();
        remove_quietly(part);
      };
      co_await app.runtime().run_blocking(std::move(drop));
      co_return std::unexpected(fetched.error().text);
    }
    if (!fetched && t->file) {
      // A failed attempt leaves every byte that arrived in the part file,
      // for the next one to continue from.
      auto keep = [t] { (void)t->file->flush(); };
      co_await app.runtime().run_blocking(std::move(keep));
    }
    if (!fetched) {
      const net::HttpError& e = fetched.error();
      if (t->restart && attempt == 0) continue;
      if (t->range_refused) {
        const auto complete = t->refused_complete_length ? t->refused_complete_length : remote_size;
        if (complete && *complete > 0 && existing_size(part) == *complete) {
          if (auto renamed = rename_part(part, target); !renamed) co_return std::unexpected(renamed.error());
          report_progress(app, "download", band_end, "下载完成");
          co_return std::expected<void, std::string>{};
        }
        if (attempt == 0) {
          report_log(app, "WARN", "服务器拒绝续传 (416)，删除 part 文件后从头下载");
          remove_quietly(part);
          continue;
        }
      }
      // Refusals of the head and failed writes already carry their whole text.
      if (e.kind == net::HttpErrorKind::http || e.kind == net::HttpErrorKind::write) co_return std::unexpected(e.text);
      if (t->head_seen) co_return std::unexpected("读取数据失败: " + e.text);
      co_return std::unexpected("下载失败: " + e.text);
    }
    if (!t->file) co_return std::unexpected(std::string("下载失败: no response arrived"));

    // Closures that own values are named before they are awaited: gcc 12
    // destroys such temporaries of a co_await expression twice.
    auto finish = [t, part, target] { return finish_part(*t, part, target); };
    auto finished = co_await app.runtime().run_blocking(std::move(finish));
    if (!finished) co_return std::unexpected(finished.error());
    report_progress(app, "download", band_end, "下载完成");
    co_return std::expected<void, std::string>{};
  }
}

}  // namespace kestro::zoduz
