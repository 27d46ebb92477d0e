// The office status server: loads the office view's lists, frees its port
// when another process holds it, binds 127.0.0.1:19000 and serves the office
// routes for the rest of the process.
//
// The composition root starts it once, detached, from the setup step:
//   office::spawn_office_server(app, office_holder);
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "core/office_state.hpp"
#include "net/router.hpp"
#include "office/office_server_state.hpp"
#include "office/office_settings.hpp"
#include "shell/app.hpp"

namespace kestro::office {

// The office routes, each with its own copy of `state`.
net::Router build_office_router(const OfficeServerState& state);

// Returns only when serving ends (see OfficeServerSettings::on_serving) or
// fails; the error is the cause's text (a bind that fails, say).
asio::awaitable<std::expected<void, std::string>> start_office_server(shell::App& app,
                                                                      std::shared_ptr<core::OfficeStateHolder> holder,
                                                                      OfficeServerSettings settings = {});

// Runs start_office_server as a task nobody waits for; a failure becomes the
// error line "启动办公室状态服务器失败: " and its text.
void spawn_office_server(shell::App& app, std::shared_ptr<core::OfficeStateHolder> holder,
                         OfficeServerSettings settings = {});

}  // namespace kestro::office
