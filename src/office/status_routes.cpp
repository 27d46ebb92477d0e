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

asio::awaitable<net::Response> status_handler(OfficeServerState server, net::Request request) {
  auto status = co_await server.holder->status.lock();
  co_return json_with_cors(request.headers, office_state_to_json(*status));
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
