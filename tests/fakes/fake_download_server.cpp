#include "fakes/fake_download_server.hpp"

#include <charconv>
#include <chrono>
#include <stdexcept>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

namespace kestro::fakes {
namespace {

// A slow server's pieces, and those of a body that flows at full speed:
// large enough that one write fills what the socket takes at once.
constexpr std::size_t slow_piece_size = 16 * 1024;
constexpr std::size_t fast_piece_size = 1024 * 1024;
constexpr std::chrono::seconds stall_limit{60};

// "bytes=N-" as the application sends it; other forms are not asked for.
std::optional<std::uint64_t> range_start(const net::Request& request) {
  auto value = request.header("Range");
  if (!value || !value->starts_with("bytes=")) return std::nullopt;
  std::string_view rest = value->substr(6);
  std::uint64_t first = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), first);
  if (ec != std::errc() || end == rest.data() + rest.size() || *end != '-') return std::nullopt;
  return first;
}

// Waits until `release` exists; false when the client went away first.
asio::awaitable<bool> released(const std::filesystem::path& release, net::StreamWriter& writer) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    std::error_code ec;
    if (std::filesystem::exists(release, ec)) co_return true;
    if (writer.client_gone()) co_return false;
    timer.expires_after(std::chrono::milliseconds(20));
    boost::system::error_code waited;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, waited));
  }
}

// The file's body from byte `from` on, sent straight from the file the
// server keeps, so that no request copies it. It breaks off or stalls where
// the file says so, pausing before every piece after the first when the
// file is a slow one, and stops at each of its holds (in ascending order)
// until it is released.
net::BodyStream streamed(std::shared_ptr<const FakeFile> file, std::uint64_t from) {
  return [file = std::move(file), from](net::StreamWriter& writer) -> asio::awaitable<std::expected<void, std::string>> {
    const std::string_view body = std::string_view(file->body).substr(from);
    const std::optional<std::uint64_t> cut = file->cut_after, stall = file->stall_after;
    const std::chrono::milliseconds pause = file->piece_pause;
    const std::size_t piece_size = pause.count() > 0 ? slow_piece_size : fast_piece_size;
    std::size_t limit = body.size();
    if (cut) limit = std::min<std::size_t>(limit, *cut);
    if (stall) limit = std::min<std::size_t>(limit, *stall);
    std::size_t holds_passed = 0;
    for (std::size_t at = 0; at < limit; at += piece_size) {
      while (holds_passed < file->holds.size() && file->holds[holds_passed].at <= from + at) {
        if (!co_await released(file->holds[holds_passed].release, writer)) co_return std::expected<void, std::string>{};
        ++holds_passed;
      }
      if (at > 0 && pause.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, pause);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (writer.client_gone()) co_return std::expected<void, std::string>{};
      }
      if (!co_await writer.write(body.substr(at, std::min(piece_size, limit - at))))
        co_return std::expected<void, std::string>{};
    }
    if (cut) co_return std::unexpected(std::string("connection cut on purpose"));
    if (stall) {
      auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
      timer->expires_after(stall_limit);
      writer.on_client_gone([timer] { timer->cancel(); });
      boost::system::error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return std::unexpected(std::string("stalled body ended"));
    }
    co_return std::expected<void, std::string>{};
  };
}

net::Response answer(const std::shared_ptr<const FakeFile>& shared, const net::Request& request) {
  const FakeFile& file = *shared;
  const bool head = request.method == net::http::verb::head;
  net::Response r;
  r.status = static_cast<net::http::status>(head && file.head_status ? *file.head_status : file.status);
  r.headers.set(net::http::field::content_type, file.content_type);
  if (!file.location.empty()) r.headers.set(net::http::field::location, file.location);

  const std::uint64_t size = file.body.size();
  if (head) {
    // A streamed reply's head is all a HEAD request gets: the length is
    // announced and no byte of the body is produced, let alone copied.
    r.stream = streamed(shared, size);
    if (file.head_declares_length) r.stream_length = file.head_body ? file.head_body->size() : size;
    return r;
  }

  std::uint64_t served_from = 0;
  if (auto first = range_start(request); first && file.status == 200 && file.honour_range) {
    if (*first >= size) {
      r.status = net::http::status::range_not_satisfiable;
      r.headers.set(net::http::field::content_range, "bytes */" + std::to_string(size));
      return r;
    }
    served_from = std::min<std::uint64_t>(file.range_first_override.value_or(*first), size);
    r.status = net::http::status::partial_content;
    r.headers.set(net::http::field::content_range, "bytes " + std::to_string(served_from) + "-" +
                                                       std::to_string(size - 1) + "/" + std::to_string(size));
  }
  r.stream = streamed(shared, served_from);
  // Sized when it may be: a body that breaks off goes out chunked, so that
  // the cut shows in its framing.
  if (file.declare_length && !file.cut_after && !file.stall_after) r.stream_length = size - served_from;
  return r;
}

std::map<std::string, std::shared_ptr<const FakeFile>> shared_files(std::map<std::string, FakeFile> files) {
  std::map<std::string, std::shared_ptr<const FakeFile>> shared;
  for (auto& [path, file] : files) shared.emplace(path, std::make_shared<const FakeFile>(std::move(file)));
  return shared;
}

}  // namespace

FakeDownloadServer::FakeDownloadServer(std::map<std::string, FakeFile> files)
    : FakeDownloadServer(shared_files(std::move(files))) {}

FakeDownloadServer::FakeDownloadServer(std::map<std::string, std::shared_ptr<const FakeFile>> files) {
  for (const auto& [path, file] : files) {
    for (auto method : {net::http::verb::get, net::http::verb::head}) {
      http_.add(method, path, [shared = files_, path](net::Request request) -> asio::awaitable<net::Response> {
        std::shared_ptr<const FakeFile> file;
        {
          std::lock_guard lk(shared->mutex);
          file = shared->by_path.at(path);
        }
        co_return answer(file, request);
      });
    }
  }
  files_->by_path = std::move(files);
  if (auto started = http_.start(); !started) throw std::runtime_error("fake download server: " + started.error());
}

void FakeDownloadServer::set(const std::string& path, FakeFile file) {
  std::lock_guard lk(files_->mutex);
  files_->by_path.at(path) = std::make_shared<const FakeFile>(std::move(file));
}

}  // namespace kestro::fakes
