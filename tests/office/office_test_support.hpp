// Shared pieces of the office tests: a headless application with the office
// state, its office server on a free loopback port, requests to it, a stand-in
// for the agent service, and a capture of the log lines.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <future>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "core/office_state.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/net_test_support.hpp"
#include "net/replies.hpp"
#include "office/office_server.hpp"
#include "support/headless_app.hpp"
#include "support/log_capture.hpp"

namespace kestro::office::testing {

using net::testing::run;
using net::testing::unused_port;

inline constexpr const char* own_origin = "kestro://localhost";

// How a refused JSON body's reply text begins: a body that is no JSON, and
// JSON of the wrong shape.
inline const std::string syntax_prefix = "Failed to parse the request body as JSON: ";
inline const std::string data_prefix = "Failed to deserialize the JSON body into the target type: ";

// The log lines of the office server, of the port clean-up and the final
// failure while it lives, in order, as "I text", "W text", "E text" (the HTTP
// layer's own lines are left out).
class LogCapture {
 public:
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto& line : capture_.lines()) {
      const std::string_view text = std::string_view(line).substr(2);  // after the level's tag
      if (text.starts_with("[Office Server]") || text.starts_with("[端口检查]") || text.starts_with("启动办公室"))
        out.push_back(std::move(line));
    }
    return out;
  }

 private:
  kestro::testing::LogCapture capture_;
};

// The application with its office state, the command dispatcher and, once
// started, the office server on a free port of 127.0.0.1.
class OfficeApp {
 public:
  explicit OfficeApp(shell::Paths paths) : host_(std::move(paths)) { init(); }
  OfficeApp() { init(); }
  ~OfficeApp() { stop_server(); }

  shell::App& app() { return host_.app(); }
  core::OfficeStateHolder& holder() { return *holder_; }
  std::shared_ptr<core::OfficeStateHolder> holder_ptr() { return holder_; }
  kestro::testing::HeadlessApp& host() { return host_; }

  // Starts the server and waits until it serves; false (with the error) when
  // start_office_server ended instead.
  ::testing::AssertionResult start_server(OfficeServerSettings settings = {}) {
    if (settings.port == office_server_port) settings.port = unused_port();
    auto serving = std::make_shared<std::promise<net::HttpServer*>>();
    auto ready = serving->get_future();
    settings.on_serving = [serving](net::HttpServer& server) { serving->set_value(&server); };
    port_ = settings.port;
    served_ = asio::co_spawn(app().runtime().io(), start_office_server(app(), holder_, std::move(settings)),
                             asio::use_future);
    for (;;) {
      if (ready.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) {
        server_ = ready.get();
        return ::testing::AssertionSuccess();
      }
      if (served_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
        auto result = served_.get();
        return ::testing::AssertionFailure() << "the server ended: " << (result ? "ok" : result.error());
      }
    }
  }

  // Stops serving and answers what start_office_server returned.
  std::expected<void, std::string> stop_server() {
    if (!served_.valid()) return {};
    if (server_) server_->stop();
    server_ = nullptr;
    return served_.get();
  }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // One request to the office server; `origin` empty: no Origin header.
  net::HttpResponse request(std::string method, std::string_view path, std::string origin = own_origin,
                            std::string body = {}, std::string content_type = "application/json") {
    net::HttpRequest r;
    r.method = std::move(method);
    r.url = url(path);
    r.connect_timeout = std::chrono::seconds(5);
    r.total_timeout = std::chrono::seconds(60);
    if (!origin.empty()) r.headers.add("Origin", std::move(origin));
    if (!content_type.empty() && r.method == "POST") r.headers.add("Content-Type", std::move(content_type));
    r.body = std::move(body);
    net::HttpClient client(app().runtime());
    auto response = run(app().runtime(), client.fetch(std::move(r)));
    EXPECT_TRUE(response) << method << " " << path << ": " << response.error().text;
    return response ? std::move(*response) : net::HttpResponse{};
  }
  net::HttpResponse get(std::string_view path, std::string origin = own_origin) {
    return request("GET", path, std::move(origin));
  }
  net::HttpResponse post(std::string_view path, std::string body, std::string origin = own_origin,
                         std::string content_type = "application/json") {
    return request("POST", path, std::move(origin), std::move(body), std::move(content_type));
  }

  shell::headless::TestPage page() { return host_.page("home_panel"); }

 private:
  void init() {
    holder_ = std::make_shared<core::OfficeStateHolder>();
    app().manage(holder_);
    app().set_command_handler([this](shell::InvokeCall& call) { return app::dispatch_command(app(), call); });
    host_.start();
  }

  kestro::testing::HeadlessApp host_;
  std::shared_ptr<core::OfficeStateHolder> holder_;
  std::future<std::expected<void, std::string>> served_;
  net::HttpServer* server_ = nullptr;
  std::uint16_t port_ = 0;
};

// The headers of a reply as "Name: value" lines in the order received.
inline std::vector<std::string> header_lines(const net::HttpResponse& response, std::vector<std::string> names) {
  std::vector<std::string> out;
  for (const auto& [name, value] : response.headers.entries()) {
    for (const auto& wanted : names)
      if (boost::beast::iequals(name, wanted)) out.push_back(wanted + ": " + value);
  }
  return out;
}

// A reply read off a raw connection, for requests a real client would not
// send (bytes outside ASCII in a header, an empty header value).
struct RawReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  std::vector<std::string> header_lines() const {
    std::vector<std::string> out;
    for (const auto& [name, value] : headers) out.push_back(name + ": " + value);
    return out;
  }
};

inline RawReply raw_request(std::uint16_t port, const std::string& bytes) {
  net::testing::RawConnection connection(port);
  EXPECT_TRUE(connection.connected());
  connection.send(bytes);
  std::string reply = connection.read_reply();
  RawReply out;
  auto head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) return out;
  std::string head = reply.substr(0, head_end);
  out.body = reply.substr(head_end + 4);
  std::size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  if (status_line.size() >= 12) out.status = std::stoi(status_line.substr(9, 3));
  while (line_end != std::string::npos) {
    std::size_t next = head.find("\r\n", line_end + 2);
    std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      out.headers.emplace_back(line.substr(0, colon), value);
    }
    line_end = next;
  }
  return out;
}

// The reply's headers as "Name: value" lines, without those of the transport.
inline std::vector<std::string> header_lines_except_transport(const RawReply& reply) {
  std::vector<std::string> out;
  for (const auto& [name, value] : reply.headers) {
    if (boost::beast::iequals(name, "Content-Length") || boost::beast::iequals(name, "Connection") ||
        boost::beast::iequals(name, "Transfer-Encoding"))
      continue;
    out.push_back(name + ": " + value);
  }
  return out;
}

// "METHOD path HTTP/1.1" with the Origin header as given (none without a
// value) and, for POST, the body with its content type (none when empty).
inline std::string raw_request_text(std::string_view method, std::string_view path,
                                    const std::optional<std::string>& origin, std::string_view body = {},
                                    std::string_view content_type = "application/json") {
  std::string text = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (origin) text += "Origin: " + *origin + "\r\n";
  if (method == "POST") {
    if (!content_type.empty()) text += "Content-Type: " + std::string(content_type) + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  text += "Connection: close\r\n\r\n";
  text += body;
  return text;
}

// A stand-in for the agent service's console chat route on a free port. Each
// request is recorded, then answered by `answer` (by default 200 and a short
// event stream).
class FakeAgent {
 public:
  using Answer = std::function<asio::awaitable<net::Response>(net::Request)>;

  FakeAgent() : server_(runtime_, routes()) {}

  std::uint16_t port() const { return server_.port(); }
  util::Runtime& runtime() { return runtime_; }

  void answer_with(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }

  std::vector<net::Request> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  net::Router routes() {
    net::Router router;
    router.add(net::http::verb::post, "/api/console/chat", [this](net::Request request) -> asio::awaitable<net::Response> {
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        received_.push_back(request);
        answer = answer_;
      }
      if (answer) co_return co_await answer(std::move(request));
      net::Response reply;
      reply.headers.set(net::http::field::content_type, "text/event-stream");
      reply.body = "data: {\"text\":\"ok\"}\n\ndata: [DONE]\n\n";
      co_return reply;
    });
    return router;
  }

  util::Runtime runtime_{2, 2};
  mutable std::mutex mutex_;
  std::vector<net::Request> received_;
  Answer answer_;
  net::testing::TestServer server_;
};

}  // namespace kestro::office::testing
