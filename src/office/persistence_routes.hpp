// The office view's lists: GET /api/persistence gives both, POST /api/dynamics
// and POST /api/chat-history replace one (the whole list) and save both.
#pragma once

#include "net/http_message.hpp"
#include "office/office_server_state.hpp"

namespace kestro::office {

asio::awaitable<net::Response> get_persistence_handler(OfficeServerState server, net::Request request);
asio::awaitable<net::Response> set_dynamics_handler(OfficeServerState server, net::Request request);
asio::awaitable<net::Response> set_chat_history_handler(OfficeServerState server, net::Request request);

}  // namespace kestro::office
