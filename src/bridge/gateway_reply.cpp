/*
 * Fetches one reply and keeps its status even when the body fails. The client calls on_head and
 * on_data as the reply arrives, both filling one shared Received; once the fetch ends, its result
 * and head_seen together decide between an error, a reply with text and a reply with body_error.
 */
#include "bridge/gateway_reply.hpp"

#include <memory>

#include "net/body_text.hpp"

namespace kestro::bridge {
namespace {

struct Received {
  bool head_seen = false;
  int status = 0;
  std::optional<std::string> content_type;
  std::string body;
};

}  // namespace

asio::awaitable<std::expected<GatewayReply, net::HttpError>> fetch_gateway_reply(util::Runtime& runtime,
                                                                                 net::HttpRequest request,
                                                                                 std::uint64_t body_limit) {
  auto received = std::make_shared<Received>();
  net::BodySink sink;
  sink.on_head = [received](const net::ResponseHead& head) -> std::expected<void, std::string> {
    received->head_seen = true;
    received->status = head.status;
    if (auto type = head.headers.get("Content-Type")) received->content_type = std::string(*type);
    return {};
  };
  sink.on_data = [received, body_limit](std::string_view piece) -> std::expected<void, std::string> {
    // Tested before appending: with a limit of 10 and 8 bytes held, a piece of 3 is refused and
    // one of 2 fits.
    if (received->body.size() + piece.size() > body_limit)
      return std::unexpected("内容大小超过上限 (" + std::to_string(body_limit) + " 字节)");
    received->body.append(piece);
    return {};
  };

  net::HttpClient client(runtime);
  auto head = co_await client.fetch_to(std::move(request), std::move(sink));
  if (!head && !received->head_seen) co_return std::unexpected(std::move(head).error());

  GatewayReply reply;
  reply.status = received->status;
  if (head) {
    // Decoded whole, since a character may be split between two pieces.
    reply.text = net::decode_body_text(received->content_type, received->body);
  } else {
    reply.body_error = std::move(head).error();
  }
  co_return reply;
}

}  // namespace kestro::bridge
