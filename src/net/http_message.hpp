// What a route handler of the HTTP server receives and gives back.
#pragma once

#include "util/asio.hpp"  // first: Boost.Asio needs what it brings in

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::net {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Beast hands out boost::string_view; the rest of the code speaks std.
inline std::string_view to_std_view(boost::beast::string_view text) { return {text.data(), text.size()}; }
inline boost::beast::string_view to_beast_view(std::string_view text) { return {text.data(), text.size()}; }

// First value of a header, looked up without regard to case.
std::optional<std::string_view> header_value(const http::fields& fields, std::string_view name);
// The same for a header Beast knows by name: compared by its code, not its text.
std::optional<std::string_view> header_value(const http::fields& fields, http::field name);

struct Request {
  http::verb method = http::verb::unknown;
  std::string target;  // as sent on the request line: path and query
  std::string path;    // target up to '?'
  std::string query;   // after '?', empty when there is none
  http::fields headers;
  std::string body;
  tcp::endpoint remote;
  std::vector<std::string> params;  // what the route's path pattern took (router.hpp)

  std::optional<std::string_view> header(std::string_view name) const { return header_value(headers, name); }
};

// Sends the body of a streamed response piece by piece. Belongs to the
// connection; valid while the stream producer runs.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;

  // Sends one piece and resumes once the client's socket has taken it, so a
  // slow reader holds the producer back. False once the client has gone: the
  // producer should stop. An empty piece sends nothing.
  virtual asio::awaitable<bool> write(std::string_view piece) = 0;

  virtual bool client_gone() const = 0;

  // `callback` runs once, on the connection's executor, when the client closes
  // its connection or the server stops while the body is streaming, also
  // while the producer is waiting for its next piece (to cancel an upstream
  // transfer, say). Runs at once when the client is already gone.
  virtual void on_client_gone(std::function<void()> callback) = 0;
};

// Produces a streamed body. Returning an error ends the reply abruptly: the
// connection is closed without the end of the body, so the client sees a
// truncated reply rather than a complete one. The error is logged.
using BodyStream = std::function<asio::awaitable<std::expected<void, std::string>>(StreamWriter&)>;

struct Response {
  http::status status = http::status::ok;
  http::fields headers;  // sent in insertion order; Content-Length and Transfer-Encoding are the server's
  std::string body;
  BodyStream stream;  // set: the body is sent chunked as the stream produces it and `body` is not used
  // With `stream`: the body's length, announced in Content-Length; the pieces
  // then go out unframed. A write past that length is refused (it answers
  // false), and a producer that ends with another number of bytes has the
  // connection closed, so the client sees a broken reply.
  std::optional<std::uint64_t> stream_length;

  std::optional<std::string_view> header(std::string_view name) const { return header_value(headers, name); }
};

}  // namespace kestro::net
