// Every fixed address, port, limit and timing of the messaging bridge, and the
// endpoints an application instance uses: the built-in ones, unless a test
// registered its own as managed state (free ports, short pauses).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::net {
class HttpServer;
}
namespace kestro::shell {
class App;
}

namespace kestro::bridge {

inline constexpr std::string_view log_prefix = "[DezaVavi Backend] ";

// The gateway's port when its configuration names none.
inline constexpr std::uint16_t default_gateway_port = 18789;
inline constexpr std::string_view webhook_host = "http://localhost:";
inline constexpr std::string_view webhook_path = "/webhook/kestro";
// Cap on one webhook exchange: a gateway that takes a message and never
// answers must not leave the send waiting for ever.
inline constexpr std::chrono::milliseconds webhook_timeout{120'000};

// Larger webhook answers count as having no body (it is only logged).
inline constexpr std::uint64_t webhook_reply_limit = 64 * 1024;

inline constexpr std::string_view default_completions_url = "http://127.0.0.1:18789/v1/chat/completions";
inline constexpr std::chrono::milliseconds completions_timeout{30'000};
// Larger completion replies are not read: the whole reply is held, and its
// content handed on, before anything goes to the page.
inline constexpr std::uint64_t completions_reply_limit = 16 * 1024 * 1024;

inline constexpr std::uint16_t callback_port = 30789;
inline constexpr std::string_view callback_path = "/callback";
// Larger callbacks are refused with 413 before they are read.
inline constexpr std::uint64_t callback_body_limit = 2 * 1024 * 1024;
// How much of a refused callback body its reply and the log show.
inline constexpr std::size_t callback_echo_limit = 4 * 1024;

// Files larger than this are not read for the pages.
inline constexpr std::uint64_t read_file_size_limit = 16 * 1024 * 1024;

struct CallbackServerSettings {
  std::uint16_t port = callback_port;
  // Loopback only: the gateway runs on this machine, and nothing else should
  // be able to put messages in front of the user. Every address shares the
  // port of the first; one that cannot be bound fails the attempt, except
  // "::1" on a system without IPv6 loopback, which is passed over.
  std::vector<std::string> addresses{"127.0.0.1", "::1"};
  int attempts = 3;
  std::chrono::milliseconds retry_pause{2'000};
  // Called once the listeners are bound, before serving starts. Stopping the
  // server through it once it answers requests ends the attempt without an
  // error; a stop before serving has begun fails the attempt.
  std::function<void(net::HttpServer&)> on_serving;
  // Called once serving has ended, before the attempt returns.
  std::function<void()> on_served;
};

struct BridgeEndpoints {
  std::string completions_url{default_completions_url};
  std::chrono::milliseconds completions_timeout = bridge::completions_timeout;
  std::chrono::milliseconds webhook_timeout = bridge::webhook_timeout;
  CallbackServerSettings callback;
};

BridgeEndpoints bridge_endpoints(shell::App& app);

}  // namespace kestro::bridge
