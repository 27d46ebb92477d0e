// Routes requests by path and method. A path that no route names gets 404
// (or goes to the fallback, when there is one); a known path asked with
// another method gets 405 with an Allow header.
//
// A route's path is exact ("/status") or a pattern of "/"-separated segments
// where "{}" takes one non-empty segment and a final "*" the (possibly
// empty) rest: "/api/chats/{}", "/oss/*". What they took reaches the handler
// in Request::params, a "{}" segment percent-decoded, the rest as sent.
// Routes are tried in the order added.
#pragma once

#include "net/http_message.hpp"  // first: brings Boost.Asio in the order it needs

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/ascii_text.hpp"

namespace kestro::net {

// Takes the request by rvalue reference so that it is moved only into the
// handler's own parameter (a lambda or coroutine may still take it by value).
using Handler = std::function<asio::awaitable<Response>(Request&&)>;

// Looks at a request before its body is read (the body is still empty) and
// may refuse it there: a refusal is answered without reading the body, so it
// wins over a body that is too large.
using HeadCheck = std::function<std::optional<Response>(const Request&)>;

// Answers a request whose body could not be read (a broken chunked
// encoding, say) while the connection can still carry a reply; the text is
// the reader's description. Without it such a connection is dropped.
using BodyFailure = std::function<Response(const std::string& error)>;

struct RouteOptions {
  HeadCheck before_body;
  BodyFailure on_body_failure;
};

// A connection upgraded to a WebSocket. Once upgraded it is the handler's:
// the server's time limits no longer apply, and its stop() ends the socket
// only while the handler runs (a handler may keep the stream for longer).
using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
// Runs once the upgrade is accepted; the connection ends when it returns.
using WebSocketHandler = std::function<asio::awaitable<void>(Request, std::shared_ptr<WebSocket>)>;

// Whether `path` fits `pattern` (see above); fills `params` when it does.
bool match_path(std::string_view pattern, std::string_view path, std::vector<std::string>& params);

// Path segments and query values are decoded with the shared rule.
using util::url_decode;

class Router {
 public:
  struct Route {
    http::verb method;
    std::string path;  // exact, or a pattern
    Handler handler;
    RouteOptions options;
    bool pattern = false;
  };

  struct SocketRoute {
    std::string path;  // exact
    HeadCheck admit;   // a refusal is answered instead of the upgrade
    WebSocketHandler handler;
  };

  struct Match {
    const Route* route = nullptr;     // null: no route for this method and path
    std::string allow;                // methods of the path when only the method missed: "GET, POST"
    std::vector<std::string> params;  // what the route's pattern took
  };

  // A second registration of the same method and path replaces the first.
  Router& add(http::verb method, std::string path, Handler handler, RouteOptions options = {});

  // Serves every method of the paths that no route names.
  Router& fallback(Handler handler);

  // A WebSocket on `path`: an upgrade request there is accepted (unless
  // `admit` refuses it) and handed to `handler`.
  Router& add_websocket(std::string path, HeadCheck admit, WebSocketHandler handler);

  Match find(http::verb method, std::string_view path) const;
  const SocketRoute* find_websocket(std::string_view path) const;

 private:
  std::vector<Route> routes_;  // registration order, which the Allow header follows
  std::optional<Route> fallback_;
  std::vector<SocketRoute> sockets_;
};

}  // namespace kestro::net
