// One small HTTP server for the fakes of outside parties: routes are added
// before start(), it listens on 127.0.0.1 on a free port, runs on a thread
// of its own and records every request it answers. Each fake (download
// server, gateway, cloud) is a set of routes on it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_server.hpp"
#include "net/router.hpp"

namespace kestro::fakes {

struct RecordedRequest {
  net::http::verb method;
  std::string target;
  std::string body;
  std::string range;  // the Range header, empty when there was none
};

class FakeHttpServer {
 public:
  FakeHttpServer();
  ~FakeHttpServer();  // stops
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  void add(net::http::verb method, std::string path, net::Handler handler);

  // Binds 127.0.0.1:`port` (0: a free one) and serves. Fails with the system's text.
  std::expected<void, std::string> start(std::uint16_t port = 0);
  void stop();

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  std::vector<RecordedRequest> requests() const;
  std::size_t count(std::string_view path) const;

 private:
  void record(const net::Request& request);

  net::Router router_;
  asio::io_context io_;
  std::unique_ptr<net::HttpServer> server_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace kestro::fakes
