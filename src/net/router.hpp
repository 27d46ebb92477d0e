// Routes requests by exact path and method. A path that no route names gets
// 404; a known path asked with another method gets 405 with an Allow header.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_message.hpp"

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

class Router {
 public:
  struct Route {
    http::verb method;
    std::string path;
    Handler handler;
    RouteOptions options;
  };

  struct Match {
    const Route* route = nullptr;  // null: no route for this method and path
    std::string allow;             // methods of the path when only the method missed: "GET, POST"
  };

  // A second registration of the same method and path replaces the first.
  Router& add(http::verb method, std::string path, Handler handler, RouteOptions options = {});

  Match find(http::verb method, std::string_view path) const;

 private:
  std::vector<Route> routes_;  // registration order, which the Allow header follows
};

}  // namespace kestro::net
