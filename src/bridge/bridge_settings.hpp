// The three bridge settings kept in AppState: the gateway's base URL, the
// callback port and the webhook secret. Memory only; no log line ever shows them.
#pragma once

#include <cstdint>
#include <string>

#include "core/app_state.hpp"
#include "util/asio.hpp"
#include "util/json.hpp"

namespace kestro::bridge {

// [duvedez_url, callback_port, webhook_secret], copied under the state's lock.
asio::awaitable<util::Json> get_config(core::SharedAppState& state);

// Replaces all three together, so a reader never sees a mixture.
asio::awaitable<void> set_config(core::SharedAppState& state, std::string duvedez_url, std::uint16_t callback_port,
                                 std::string webhook_secret);

}  // namespace kestro::bridge
