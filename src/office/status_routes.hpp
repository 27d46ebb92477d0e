// GET /status, polled by the office view, and POST /set_state, posted by the
// agent itself while it works (no origin check, no CORS header).
#pragma once

#include "net/http_message.hpp"
#include "office/office_server_state.hpp"
#include "util/record_reader.hpp"

namespace kestro::office {

// {state, detail}: both texts, required; also as the array [state, detail].
const util::RecordSpec& set_state_request_spec();

asio::awaitable<net::Response> status_handler(OfficeServerState server, net::Request request);
asio::awaitable<net::Response> set_state_handler(OfficeServerState server, net::Request request);

}  // namespace kestro::office
