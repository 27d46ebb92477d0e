/*
 * Turns one chat request from the office view into a POST to the agent service and relays the
 * answer. chat_handler reads the record against chat_request_spec, checks the origin, builds the
 * upstream body with console_chat_request and opens the exchange. A 2xx answer becomes a streamed
 * reply whose producer pulls one piece from the agent for each piece it writes, so the exchange
 * outlives the handler. A failed open or another status becomes a 502 with a text body.
 */
#include "office/chat_proxy.hpp"

#include <boost/beast/http/field.hpp>

#include "net/body_text.hpp"
#include "net/http_client.hpp"
#include "net/record_body.hpp"
#include "net/replies.hpp"
#include "net/status_text.hpp"
#include "office/office_prompt.hpp"
#include "office/origin_policy.hpp"
#include "util/time_format.hpp"

namespace kestro::office {
namespace {

using util::Json;

// The agent's reply goes on as it arrives, whatever it is made of: the view
// reads it as an event stream.
net::Response event_stream_reply(std::string_view origin, std::shared_ptr<net::HttpStream> source) {
  net::Response reply;
  reply.headers.insert(http::field::content_type, "text/event-stream");
  reply.headers.insert(http::field::cache_control, "no-cache");
  net::add_cors_headers(reply, origin);
  // The copy of the shared pointer keeps the agent's exchange alive after chat_handler has
  // returned, for as long as this producer exists.
  reply.stream = [source](net::StreamWriter& writer) -> asio::awaitable<std::expected<void, std::string>> {
    // A view that goes away takes the agent's exchange with it.
    writer.on_client_gone([source] { source->cancel(); });
    for (;;) {
      auto piece = co_await source->next();
      if (!piece) {
        // Cancelling for a departed client can itself make the read fail, so that case ends
        // quietly instead of being reported as an agent error.
        if (writer.client_gone()) co_return std::expected<void, std::string>{};
        co_return std::unexpected("Zoduz 请求失败: " + piece.error().text);
      }
      // An empty optional is the normal end of the agent's stream, unlike the error handled above.
      if (!*piece) co_return std::expected<void, std::string>{};
      if (!co_await writer.write(**piece)) co_return std::expected<void, std::string>{};
    }
  };
  return reply;
}

// The start of a failed reply's body; none when it cannot be read.
asio::awaitable<std::string> error_body_start(net::HttpStream& source, std::size_t limit) {
  std::string body;
  while (body.size() < limit) {
    auto piece = co_await source.next();
    if (!piece) co_return std::string();
    if (!*piece) co_return body;
    // Takes only what still fits: with a limit of 10 and 7 bytes held, a 5-byte piece adds 3. The
    // loop condition keeps the subtraction above zero.
    body.append(**piece, 0, limit - body.size());
  }
  source.cancel();
  co_return body;
}

}  // namespace

const util::RecordSpec& chat_request_spec() {
  using util::ValueSpec;
  // Built once and shared by later calls. The defaults are callables for that reason: a date
  // stored directly would stay that of the first call.
  static const util::RecordSpec spec{
      "ChatRequest",
      {util::required("message", ValueSpec::string()),
       util::defaulted("session_id", ValueSpec::string(), [] { return Json("office:" + util::local_date_compact()); }),
       util::defaulted("user_id", ValueSpec::string(), [] { return Json("office_emperor"); }),
       util::defaulted("channel", ValueSpec::string(), [] { return Json("office"); })}};
  return spec;
}

// Expects a record that already has all four fields, as chat_request_spec provides. The
// instruction and the message travel as one user text, separated by a blank line.
Json console_chat_request(const Json& chat_request) {
  std::string text(OFFICE_SYSTEM_PROMPT);
  text += "\n\n";
  text += chat_request.at("message").get<std::string>();
  Json content = Json::object({{"type", "text"}, {"text", std::move(text)}});
  Json message = Json::object({{"role", "user"}, {"type", "message"}, {"content", Json::array({std::move(content)})}});
  return Json::object({{"biz_params", Json::object({{"source_from", "office"}})},
                       {"channel", chat_request.at("channel")},
                       {"input", Json::array({std::move(message)})},
                       {"session_id", chat_request.at("session_id")},
                       {"stream", true},
                       {"user_id", chat_request.at("user_id")}});
}

asio::awaitable<net::Response> chat_handler(OfficeServerState server, net::Request request) {
  // Only the first JSON value counts: whatever follows it is not examined.
  auto chat = net::read_record_body(request, util::ValueSpec::record_of(chat_request_spec()), util::TrailingText::ignore);
  if (!chat) co_return std::move(chat.error());
  auto origin = check_origin(request.headers);
  // A refused origin leaves here, before the agent is contacted.
  if (!origin) co_return refusal_reply(origin.error());

  net::HttpRequest upstream;
  upstream.method = "POST";
  upstream.url = server.chat.agent_chat_url();
  upstream.headers.add("Content-Type", "application/json");
  upstream.body = util::to_json_text(console_chat_request(*chat));
  upstream.total_timeout = server.chat.timeout;
  upstream.redirects = net::RedirectPolicy::none;

  net::HttpClient client(server.app->runtime());
  auto opened = co_await client.open(std::move(upstream));
  if (!opened)
    co_return net::text_reply(http::status::bad_gateway, "Zoduz 请求失败: " + opened.error().text);
  auto source = std::make_shared<net::HttpStream>(std::move(*opened));
  const int status = source->status();
  // With redirects not followed, a 302 fails this test and is quoted in the 502 text as "302
  // Found".
  if (status >= 200 && status <= 299) co_return event_stream_reply(*origin, std::move(source));

  const std::string body = co_await error_body_start(*source, server.chat.error_body_limit);
  const std::string text = net::decode_body_text(source->headers().get("Content-Type"), body);
  co_return net::text_reply(http::status::bad_gateway,
                            "Zoduz 返回错误 " + net::status_text(status) + ": " + text);
}

}  // namespace kestro::office
