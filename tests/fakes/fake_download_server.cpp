#include "fakes/fake_download_server.hpp"

#include <stdexcept>

namespace kestro::fakes {

FakeDownloadServer::FakeDownloadServer(std::map<std::string, FakeFile> files) {
  for (const auto& [path, file] : files) {
    http_.add(net::http::verb::get, path, [shared = files_, path](net::Request) -> asio::awaitable<net::Response> {
      FakeFile file;
      {
        std::lock_guard lk(shared->mutex);
        file = shared->by_path.at(path);
      }
      net::Response r;
      r.status = static_cast<net::http::status>(file.status);
      r.headers.set(net::http::field::content_type, file.content_type);
      if (!file.location.empty()) r.headers.set(net::http::field::location, file.location);
      r.body = std::move(file.body);
      co_return r;
    });
  }
  files_->by_path = std::move(files);
  if (auto started = http_.start(); !started) throw std::runtime_error("fake download server: " + started.error());
}

void FakeDownloadServer::set(const std::string& path, FakeFile file) {
  std::lock_guard lk(files_->mutex);
  files_->by_path.at(path) = std::move(file);
}

}  // namespace kestro::fakes
