// The application's HTTP client, on libcurl. Every request runs as one
// transfer on a connection of its own; all transfers of the process are
// driven by one event-loop thread of the client, so a stalled peer or an
// endless stream holds a socket, never a thread of the run time. The calling
// coroutine awaits the transfer and resumes on its own executor.
//
// Always: TLS certificates and host names verified; http and https only, for
// redirects too, and no redirect between this machine's loopback and another
// host (each goes by its own proxy rule); the headers and the status
// reported are those of the final response, never of a redirect on the way;
// the proxy the application's one decision picks (net/proxy_choice.hpp),
// never one for loopback addresses.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/asio.hpp"
#include "util/runtime.hpp"

namespace kestro::net {

// Header fields in the order given or received; names compare without regard to case.
class HttpHeaders {
 public:
  void add(std::string name, std::string value);
  std::optional<std::string_view> get(std::string_view name) const;  // the first value
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  std::vector<std::pair<std::string, std::string>>& entries() { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

enum class RedirectPolicy {
  none,        // a redirect is the final response
  follow,      // to http or https targets
  https_only,  // only to https targets; a redirect elsewhere fails the request
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http:// or https://
  HttpHeaders headers;
  std::string body;  // sent when not empty (and for POST, also when empty)

  // Until connected (and TLS set up); 0 leaves libcurl's own limit of 300 s.
  std::chrono::milliseconds connect_timeout{30'000};
  // Abort when fewer than `low_speed_limit` bytes per second arrive during
  // `low_speed_time`: a stalled peer ends the request without capping how
  // long a healthy transfer may take. 0 turns it off.
  std::uint32_t low_speed_limit = 0;
  std::chrono::seconds low_speed_time{0};
  // Cap on the whole exchange, from sending to the last byte of the body.
  std::optional<std::chrono::milliseconds> total_timeout;

  RedirectPolicy redirects = RedirectPolicy::follow;
  int max_redirects = 10;

  // Sends `Range: bytes=<N>-`. The server may still answer 200 with the whole body.
  std::optional<std::uint64_t> range_start;

  // The proxy of this request ("" for a direct connection); unset, the
  // application's decision (net/proxy_choice.hpp) picks it.
  std::optional<std::string> proxy;

  // Size of libcurl's receive buffer, which bounds the pieces a body sink
  // gets; 0 keeps libcurl's 16 KiB. A large download asks for more: fewer,
  // larger pieces mean fewer calls and writes per megabyte.
  std::size_t receive_buffer = 0;
};

struct ResponseHead {
  int status = 0;
  HttpHeaders headers;

  // The declared Content-Length, when it is a valid unsigned decimal number.
  std::optional<std::uint64_t> content_length() const;
};

struct HttpResponse : ResponseHead {
  std::string body;
};

enum class HttpErrorKind {
  bad_url,           // not an http(s) URL, or malformed
  bad_request,       // a method or header the request cannot carry (a line break in a value, say)
  connect,           // no connection, or it broke: texts contain "Connection"
  timeout,           // connect time-out, low-speed abort, total time-out: texts contain "timeout"
  tls,               // handshake or certificate verification failed
  redirect_refused,  // a redirect to a target the policy does not follow
  too_many_redirects,
  http,      // the response was refused by its status (see BodySink::on_head); `status` is set
  protocol,  // the peer broke HTTP
  write,     // the body sink failed; the text is the sink's
  cancelled,
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::protocol;
  std::string text;
  // Status of the final response when its head had arrived before the
  // failure (a body that broke off, a refused status); 0 otherwise.
  int status = 0;
};

std::string_view to_string(HttpErrorKind kind);

// Where a streamed body goes. Called on the client's transfer thread, one
// call at a time, in order; a call must not block for long (a local file
// write is fine), since every other transfer waits for it.
struct BodySink {
  // The final response's head, before any byte of its body. An error refuses
  // the response: the transfer stops and fails with kind `http` and that text.
  std::function<std::expected<void, std::string>(const ResponseHead&)> on_head;
  // One piece of the body. An error stops the transfer: kind `write`, that text.
  std::function<std::expected<void, std::string>(std::string_view)> on_data;
  // After each piece: bytes received so far, and the declared length of this
  // response's body (for a 206, the length of the range) when known.
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> on_progress;
};

// A BodySink::on_head for bodies that only a success may deliver: refuses
// any status outside 200..299 with "HTTP status 404 Not Found".
std::expected<void, std::string> require_success_status(const ResponseHead& head);

namespace detail {
struct StreamChannel;
}

// A response whose body is read piece by piece by a coroutine. Between the
// transfer and the reader sits a bounded buffer: when it is full the transfer
// pauses (and its low-speed check with it), so a slow reader slows the peer
// down instead of filling memory. Destroying the stream, or cancel(), stops
// the transfer and closes its connection.
class HttpStream {
 public:
  HttpStream() = default;  // no transfer: next() reports `cancelled`
  HttpStream(HttpStream&&) noexcept;
  HttpStream& operator=(HttpStream&&) noexcept;
  ~HttpStream();

  const ResponseHead& head() const { return head_; }
  int status() const { return head_.status; }
  const HttpHeaders& headers() const { return head_.headers; }

  // The next piece, std::nullopt at the end of the body, or the error that
  // ended the transfer (after cancel(): kind `cancelled`).
  asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next();

  // The rest of the body.
  asio::awaitable<std::expected<std::string, HttpError>> read_all();

  // Safe from any thread.
  void cancel();

 private:
  friend class HttpClient;
  HttpStream(std::shared_ptr<detail::StreamChannel> channel, ResponseHead head);

  std::shared_ptr<detail::StreamChannel> channel_;
  ResponseHead head_;
};

struct StreamOptions {
  std::size_t max_buffered = 256 * 1024;  // bytes held between the transfer and the reader
};

class HttpClient {
 public:
  explicit HttpClient(util::Runtime& runtime);

  // The whole response, whatever its status.
  asio::awaitable<std::expected<HttpResponse, HttpError>> fetch(HttpRequest request);

  // The body goes to `sink` as it arrives; the result carries the head only.
  asio::awaitable<std::expected<ResponseHead, HttpError>> fetch_to(HttpRequest request, BodySink sink);

  // Resumes once the final response's head has arrived (or the request failed
  // before it); the body is then read from the stream.
  asio::awaitable<std::expected<HttpStream, HttpError>> open(HttpRequest request, StreamOptions options = {});

 private:
  util::Runtime* runtime_;
};

}  // namespace kestro::net
