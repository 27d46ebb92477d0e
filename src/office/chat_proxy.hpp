// POST /api/chat: the office view's chat, forwarded to the agent service's
// console chat with the office instruction in front, and the agent's event
// stream sent back piece by piece as it arrives.
#pragma once

#include "net/http_message.hpp"
#include "office/office_server_state.hpp"
#include "util/record_reader.hpp"

namespace kestro::office {

// {message, session_id, user_id, channel}: `message` required, the others
// default to "office:<local date yyyymmdd>", "office_emperor" and "office".
const util::RecordSpec& chat_request_spec();

// The body sent to the agent service for one chat request record.
util::Json console_chat_request(const util::Json& chat_request);

asio::awaitable<net::Response> chat_handler(OfficeServerState server, net::Request request);

}  // namespace kestro::office
