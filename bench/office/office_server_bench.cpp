// GET /status and POST /set_state on the office server, each round trip timed
// next to the same round trip against a minimal Beast server (one thread,
// synchronous, a fixed reply) in the same run. The counter "ratio" is ours
// over the reference: what the router, the origin check, the record reader
// and the locks cost on top of bare HTTP.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "net/http_server.hpp"
#include "office/office_server.hpp"
#include "office/origin_policy.hpp"
#include "shell/headless/headless_backend.hpp"
#include "util/runtime.hpp"

namespace {

using namespace kestro;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

// A kept-alive loopback connection that sends one request and reads one reply.
class Client {
 public:
  // Leaves fd_ at -1 when the connection is refused, which callers detect through ok() before the
  // first round trip.
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd_ = -1;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Sends the request in one call, then gathers bytes in buffer_ until a whole reply is there. A
  // short send counts as failure, and so does a peer that closes before the reply is complete.
  // After a false, part of a reply may remain in buffer_, so the connection should not be used
  // again.
  bool round_trip(const std::string& request) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return false;
    std::size_t length = 0;
    auto at = buffer_.find("Content-Length: ");
    // A match beyond head_end lies in the body and is ignored; without the header the body counts
    // as empty. For "HTTP/1.1 200 OK", "Content-Length: 2" and the body "{}", at is 17, the digit
    // sits at 17 + 16 = 33 and head_end is 34.
    if (at != std::string::npos && at < head_end) length = std::stoul(buffer_.substr(at + 16));
    // The 4 is the blank line's "\r\n\r\n", so the reply in that example is complete at 34 + 4 + 2
    // = 40 bytes.
    while (buffer_.size() < head_end + 4 + length)
      if (!fill()) return false;
    // Without this the next call would find the old head at once and return before its own reply
    // came.
    buffer_.erase(0, head_end + 4 + length);
    return true;
  }

 private:
  bool fill() {
    char scratch[8192];
    ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
    if (n <= 0) return false;
    buffer_.append(scratch, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buffer_;
};

// One thread, one connection at a time, the same reply to every request.
class ReferenceServer {
 public:
  explicit ReferenceServer(std::string body)
      : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)), body_(std::move(body)) {
    // Started in the constructor body, when the acceptor already listens and the members that
    // serve() reads are initialised.
    thread_ = std::thread([this] { serve(); });
  }
  // Every client has gone by now; one more connection wakes the blocked accept.
  ~ReferenceServer() {
    // Must be set before the wake connection. Otherwise serve() could take that connection for a
    // client, see it close and block in accept again, and the join would never return.
    stopping_ = true;
    { Client wake(port()); }
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      // Kept for the whole connection, because one read may already take in bytes of the following
      // request.
      beast::flat_buffer buffer;
      for (;;) {
        http::request<http::string_body> request;
        http::read(socket, buffer, request, ec);
        // A client that closes its end also arrives here, and the thread goes back to accept.
        if (ec) break;
        http::response<http::string_body> reply{http::status::ok, request.version()};
        reply.set(http::field::content_type, "application/json");
        reply.body() = body_;
        reply.keep_alive(request.keep_alive());
        // Sets Content-Length from the body; Client relies on that header to know where the reply
        // ends.
        reply.prepare_payload();
        http::write(socket, reply, ec);
        if (ec) break;
      }
    }
  }
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string body_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The office routes on a free port of a headless application.
class OfficeUnderTest {
 public:
  OfficeUnderTest()
      : app_(std::make_unique<shell::headless::HeadlessBackend>(), temp_paths()),
        holder_(std::make_shared<core::OfficeStateHolder>()),
        server_(app_.runtime().worker_executors(), office::build_office_router({&app_, holder_, {}})) {
    (void)server_.bind("127.0.0.1", 0);
    serving_ = boost::asio::co_spawn(app_.runtime().io(), server_.serve(), boost::asio::use_future);
  }
  ~OfficeUnderTest() {
    // The serve coroutine uses server_, so it has to finish before the members are destroyed.
    server_.stop();
    serving_.wait();
    std::filesystem::remove_all(root_);
  }
  std::uint16_t port() const { return server_.local_port(); }

 private:
  shell::Paths temp_paths() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestro-bench-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    shell::Paths p;
    p.home = p.app_data = p.app_local_data = p.app_config = p.app_log = p.resource = p.temp = p.runtime = root_;
    return p;
  }
  // Declared ahead of app_, since temp_paths() assigns it while app_ is being initialised.
  std::filesystem::path root_;
  shell::App app_;
  std::shared_ptr<core::OfficeStateHolder> holder_;
  net::HttpServer server_;
  std::future<std::expected<void, std::string>> serving_;
};

void compare(benchmark::State& state, const std::string& request) {
  OfficeUnderTest office;
  ReferenceServer reference(R"({"detail":"待命","state":"idle","updated_at":"2025-03-01T09:30:05.481302900+08:00"})");
  // Declared after both servers and so destroyed first. The reference thread stays in its read
  // loop until its client closes, and only then can it accept the wake connection of its
  // destructor.
  Client ours(office.port()), theirs(reference.port());
  if (!ours.ok() || !theirs.ok()) {
    state.SkipWithError("no connection");
    return;
  }
  using clock = std::chrono::steady_clock;
  clock::duration ours_total{}, theirs_total{};
  // The library's own time for an iteration covers both round trips, so the separate figures come
  // from the clock readings taken here.
  for (auto _ : state) {
    auto start = clock::now();
    if (!ours.round_trip(request)) {
      state.SkipWithError("office server round trip failed");
      return;
    }
    auto middle = clock::now();
    if (!theirs.round_trip(request)) {
      state.SkipWithError("reference round trip failed");
      return;
    }
    auto end = clock::now();
    ours_total += middle - start;
    theirs_total += end - middle;
  }
  // Averages a total over the iterations: 50 ms over 1000 iterations gives 50 microseconds. With
  // 25 for the reference, the ratio is 2.
  auto micros = [&](clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["office_us"] = micros(ours_total);
  state.counters["reference_us"] = micros(theirs_total);
  state.counters["ratio"] = micros(ours_total) / micros(theirs_total);
}

void BM_StatusRoundTrip(benchmark::State& state) {
  compare(state, "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: kestro://localhost\r\n\r\n");
}

void BM_SetStateRoundTrip(benchmark::State& state) {
  // size() counts bytes, as Content-Length requires: in UTF-8 the 11 Chinese characters take 33
  // bytes and the rest 27, so 60 in all.
  const std::string body = R"({"state":"war","detail":"兵部紧急调配浏览器军力"})";
  compare(state, "POST /set_state HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
}

}  // namespace

BENCHMARK(BM_StatusRoundTrip);
BENCHMARK(BM_SetStateRoundTrip);
BENCHMARK_MAIN();
