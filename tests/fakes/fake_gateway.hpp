// The agent gateway as the bridge uses it: the webhook route and the
// chat-completions route, each recording what it was sent (headers in the
// order received, body bytes) and answering as the test scripted it, whole
// or as an event stream, at once or held until the test lets it go; and the
// gateway's posts of agent replies to the application's callback server.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/fake_http_server.hpp"
#include "util/async_mutex.hpp"

namespace kestro::fakes {

inline constexpr const char* gateway_webhook_route = "/webhook/kestro";
inline constexpr const char* gateway_completions_route = "/v1/chat/completions";

struct GatewayRequest {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of a header, the name compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct GatewayAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string location;  // sent as Location when not empty
  // When set, the body goes out chunked as these pieces, in order.
  std::vector<std::string> pieces;
  // After the last piece the connection breaks off: the body never ends.
  bool cut = false;
  // Where the reply waits until release_held(), the route's next answer or
  // the gateway's end: before its head, or after its first streamed piece.
  // No clock is involved, so only the client's own time limit ends a wait.
  enum class Hold { none, before_head, after_first_piece };
  Hold hold = Hold::none;
};

struct CallbackReply {
  int status = 0;
  std::string body;
};

class FakeGateway {
 public:
  // Serves on a free port of 127.0.0.1; every route answers 200 {} until told otherwise.
  FakeGateway();
  ~FakeGateway();

  void answer_webhook(GatewayAnswer answer);
  void answer_completions(GatewayAnswer answer);

  std::uint16_t port() const { return http_.port(); }
  std::string base_url() const { return http_.base_url(); }
  std::string completions_url() const { return base_url() + gateway_completions_route; }

  // Lets every reply that waits at its hold go on.
  void release_held();

  std::vector<GatewayRequest> webhook_requests() const;
  std::vector<GatewayRequest> completions_requests() const;

  // POSTs `body` to `url` (the callback route) as the gateway does, with
  // Content-Type application/json and `headers`; the callback server's reply.
  std::expected<CallbackReply, std::string> post_callback(
      const std::string& url, std::string body, std::vector<std::pair<std::string, std::string>> headers = {});

 private:
  struct Route {
    std::mutex mutex;
    GatewayAnswer answer{.body = "{}"};
    std::vector<GatewayRequest> requests;
    // Taken while the answer holds its replies; they pass once it is let go.
    std::shared_ptr<util::AsyncMutex> held;

    void set_answer(GatewayAnswer next);
    void release();
  };
  struct Client;

  void add_route(const char* path, std::shared_ptr<Route> route);

  std::shared_ptr<Route> webhook_ = std::make_shared<Route>();
  std::shared_ptr<Route> completions_ = std::make_shared<Route>();
  std::unique_ptr<Client> client_;
  FakeHttpServer http_;
};

}  // namespace kestro::fakes
