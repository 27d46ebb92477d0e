// Shared pieces of the net tests: running coroutines from a test body, a
// server on a free loopback port, and a raw socket for what a real client
// would not send.
#pragma once

#include "net/http_client.hpp"  // first: brings Boost.Asio in the order it needs

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "net/http_server.hpp"
#include "util/async_mutex.hpp"
#include "util/runtime.hpp"
#include "support/run_task.hpp"
#include "support/test_env.hpp"

namespace kestro::net::testing {

// Runs `task` on the run time and waits for its result.
using kestro::testing::run_task;
template <class T>
T run(util::Runtime& runtime, asio::awaitable<T> task) {
  return run_task(runtime, std::move(task));
}

// A server on 127.0.0.1 and a free port, serving until destroyed, its
// connections handed round the run time's workers as the application's are.
class TestServer {
 public:
  TestServer(util::Runtime& runtime, Router router, ServerLimits limits = {})
      : server_(runtime.worker_executors(), std::move(router), limits) {
    auto bound = server_.bind("127.0.0.1", 0);
    EXPECT_TRUE(bound) << bound.error();
    serving_ = asio::co_spawn(runtime.io(), server_.serve(), asio::use_future);
  }
  ~TestServer() { stop(); }

  // Returns once serve() has returned.
  std::expected<void, std::string> stop() {
    server_.stop();
    if (!served_) served_ = serving_.get();
    return *served_;
  }

  HttpServer& server() { return server_; }
  std::uint16_t port() const { return server_.local_port(); }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }

 private:
  HttpServer server_;
  std::future<std::expected<void, std::string>> serving_;
  std::optional<std::expected<void, std::string>> served_;
};

// A gate handlers wait at until the test opens it; closed when made. Copies
// share the gate, and a waiting handler keeps it alive.
class Gate {
 public:
  Gate() : mutex_(std::make_shared<util::AsyncMutex>()) { mutex_->try_lock(); }
  asio::awaitable<void> pass() const {
    auto mutex = mutex_;
    auto lock = co_await mutex->lock();
  }
  void open() {
    if (!std::exchange(*open_, true)) mutex_->unlock();
  }

 private:
  std::shared_ptr<util::AsyncMutex> mutex_;
  std::shared_ptr<bool> open_ = std::make_shared<bool>(false);
};

// Set once, from any thread; waited for by the test.
class Signal {
 public:
  void set() {
    std::call_once(*once_, [this] { promise_->set_value(); });
  }
  // Waits for set(); false after a generous guard time, so a fault fails the test instead of hanging it.
  bool wait() const { return future_.wait_for(std::chrono::seconds(60)) == std::future_status::ready; }

 private:
  std::shared_ptr<std::promise<void>> promise_ = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::once_flag> once_ = std::make_shared<std::once_flag>();
  std::shared_future<void> future_ = promise_->get_future().share();
};

// A blocking loopback connection with a read time-out, so that a server that
// fails to answer fails the test instead of hanging it.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : RawConnection() { connect(port); }
  // A socket not connected yet: connecting later takes no descriptor, so a
  // test can connect while none is free.
  RawConnection() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  bool connect(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    return connected_;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // One reply: its head and as much body as Content-Length says (none for
  // the reply to a HEAD request).
  std::string read_reply(bool with_body = true) {
    std::string data;
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        data.swap(buffer_);
        return data;
      }
    }
    head_end += 4;
    std::size_t length = 0;
    std::string head = buffer_.substr(0, head_end);
    if (!with_body) {
      buffer_.erase(0, head_end);
      return head;
    }
    for (std::string_view key : {"Content-Length: ", "content-length: "}) {
      if (auto at = head.find(key); at != std::string::npos) length = std::stoul(head.substr(at + key.size()));
    }
    while (buffer_.size() < head_end + length && fill()) {
    }
    data = buffer_.substr(0, head_end + length);
    buffer_.erase(0, data.size());
    return data;
  }

  // True when the server closed the connection (rather than the read timing
  // out). What arrives before the close is dropped and counted in `drained`.
  // Whether the peer has begun to send within `limit`, nothing read. A check
  // that times what the server does after it starts writing counts from here,
  // not from a request whose answer may take the server a while to make.
  bool wait_readable(int limit_ms = 30'000) {
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, limit_ms) == 1 && (entry.revents & POLLIN) != 0;
  }

  bool closed_by_peer(std::size_t* drained = nullptr) {
    if (drained) *drained = buffer_.size();
    for (;;) {
      char scratch[64 * 1024];
      ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      if (drained) *drained += static_cast<std::size_t>(n);
    }
  }

 private:
  bool fill() {
    char scratch[4096];
    ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
    if (n <= 0) return false;
    buffer_.append(scratch, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

using kestro::testing::unused_port;

// The body of a whole reply that RawConnection read.
inline std::string body_of(const std::string& reply) {
  auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

inline HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  request.connect_timeout = std::chrono::seconds(60);  // a margin, never a race against a loaded machine
  return request;
}

}  // namespace kestro::net::testing
