// The server that receives the agent's replies from the gateway. A command
// starts it as a task of its own: the task frees the port, then makes up to
// three attempts to bind and serve, a pause apart, logging each step.
#pragma once

#include <expected>
#include <string>

#include "bridge/bridge_endpoints.hpp"
#include "net/router.hpp"
#include "shell/app.hpp"
#include "util/asio.hpp"

namespace kestro::bridge {

// POST /callback, refusing browser requests before their body is read.
net::Router build_callback_router(shell::App& app);

// One attempt: binds every address of `settings` and serves until the
// server is stopped. Fails with the system's bind error, or with the error
// that ended serving.
asio::awaitable<std::expected<void, std::string>> start_callback_server(shell::App& app,
                                                                        const CallbackServerSettings& settings);

// The port clean-up, then the attempts; ends after the first attempt that
// ends without an error, or after the last failed one.
asio::awaitable<void> callback_server_task(shell::App& app, CallbackServerSettings settings);

// Starts callback_server_task with the instance's settings and returns at
// once. Nothing guards a second start: its attempts fail at the bind while
// the first server keeps serving.
void start_callback_server_with_retry(shell::App& app);

}  // namespace kestro::bridge
