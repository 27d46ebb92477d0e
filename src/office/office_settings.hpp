// Where the office status server listens and whom it talks to, with the
// timings of its start-up and of the chat proxy. The defaults are the
// application's; tests pass free ports and short timings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kestro::net {
class HttpServer;
}

namespace kestro::office {

inline constexpr std::string_view office_server_address = "127.0.0.1";
inline constexpr std::uint16_t office_server_port = 19000;
inline constexpr std::uint16_t agent_service_port = 18925;
inline constexpr std::string_view office_store_file = "office_store.json";

// What the chat proxy needs of the agent service.
struct ChatProxySettings {
  std::uint16_t agent_port = agent_service_port;
  // Covers waiting for the reply head and the whole streamed reply.
  std::chrono::milliseconds timeout{120'000};
  // How much of a failed reply's body goes into the view's error text: far
  // more than any error the agent means to give, and no more, whoever
  // answers on its port.
  std::size_t error_body_limit = 64 * 1024;

  // "http://127.0.0.1:<port>/api/console/chat"
  std::string agent_chat_url() const;
};

struct OfficeServerSettings {
  std::string address{office_server_address};
  std::uint16_t port = office_server_port;
  ChatProxySettings chat;
  // After a failed probe of the port: this many waits of this length, each
  // followed by another probe, before the final bind.
  std::chrono::milliseconds port_wait_pause{1'000};
  int port_wait_attempts = 5;
  // Called once the listener is bound, before serving starts: the server may
  // be stopped through it (from any thread), which ends start_office_server.
  std::function<void(net::HttpServer&)> on_serving;
  // Called once when the port cannot be bound, with a notice for the user
  // ("端口 19000 已被其他程序占用，办公室视图暂不可用").
  std::function<void(const std::string&)> on_not_serving;
};

}  // namespace kestro::office
