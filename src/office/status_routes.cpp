#include "office/status_routes.hpp"

#include "net/record_body.hpp"
#include "net/replies.hpp"
#include "office/office_state_json.hpp"
#include "office/origin_policy.hpp"

namespace kestro::office {

const util::RecordSpec& set_state_request_spec() {
  static const util::RecordSpec spec{
      "SetStateRequest",
      {util::required("state", util::ValueSpec::string()), util::required("detail", util::ValueSpec::string())}};
  return spec;
}

namespace {

// The status as JSON text, built again only when the record changed: the
// view polls far more often than the agent reports. Compared by content, so
// whoever writes the record needs to know nothing of it.
const std::string& status_json_text(const core::OfficeState& status) {
  thread_local core::OfficeState last;
  thread_local std::string text;
  if (text.empty() || status.state != last.state || status.detail != last.detail ||
      status.updated_at != last.updated_at) {
    last = status;
    text = util::to_json_text(office_state_to_json(status));
  }
  return text;
}

}  // namespace

asio::awaitable<net::Response> status_handler(OfficeServerState server, net::Request request) {
  auto origin = check_origin(request.headers);
  if (!origin) co_return refusal_reply(origin.error());
  net::Response reply;
  reply.headers.set(http::field::content_type, net::to_beast_view(net::json_content_type));
  // The record as its last change left it: polls from every worker would
  // otherwise queue for its lock, each waking the next in turn.
  reply.body = status_json_text(*server.holder->status.snapshot());
  net::add_cors_headers(reply, *origin);
  co_return reply;
}

asio::awaitable<net::Response> set_state_handler(OfficeServerState server, net::Request request) {
  auto body = net::read_record_body(request, util::ValueSpec::record_of(set_state_request_spec()));
  if (!body) co_return std::move(body.error());
  {
    auto status = co_await server.holder->status.lock();
    status->state = (*body)["state"].get<std::string>();
    status->detail = (*body)["detail"].get<std::string>();
    status->updated_at = core::office_time_stamp();
  }
  co_return net::json_reply(http::status::ok, util::Json{{"success", true}});
}

}  // namespace kestro::office
