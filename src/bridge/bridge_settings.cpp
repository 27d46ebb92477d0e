/*
 * Reads and writes the bridge's settings through one lock on the shared state, so each call sees
 * or leaves a matching set.
 */
#include "bridge/bridge_settings.hpp"

namespace kestro::bridge {

asio::awaitable<util::Json> get_config(core::SharedAppState& state) {
  std::string url, secret;
  std::uint16_t port;
  {
    // The inner block gives the lock back before the JSON is built from the copies.
    auto s = co_await state.lock();
    url = s->duvedez_url;
    port = s->callback_port;
    secret = s->webhook_secret;
  }
  co_return util::Json::array({url, port, secret});
}

asio::awaitable<void> set_config(core::SharedAppState& state, std::string duvedez_url, std::uint16_t callback_port,
                                 std::string webhook_secret) {
  auto s = co_await state.lock();
  s->duvedez_url = std::move(duvedez_url);
  s->callback_port = callback_port;
  s->webhook_secret = std::move(webhook_secret);
}

}  // namespace kestro::bridge
