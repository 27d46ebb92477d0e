// Every application command in one table: name, the arguments read from the
// page, and whether it runs on the main thread (sync) or as a task (async).
// Managed states and the application handle are supplied here, never read
// from the page.
#include <vector>

#include "app/app_commands.hpp"
#include "app/autostart.hpp"
#include "app/device_id.hpp"
#include "app/directory_commands.hpp"
#include "app/dispatcher.hpp"
#include "app/tray.hpp"
#include "app/windows.hpp"
#include "bridge/bridge_settings.hpp"
#include "core/app_state.hpp"
#include "util/try.hpp"

namespace kestro::app {
namespace {

using util::Json;

CommandResult void_result(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return shell::Reply();
}

CommandResult text_result(std::expected<std::string, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return shell::Reply(Json(*r));
}

core::SharedAppState& app_state(CommandCall& c) { return *c.app.state<core::SharedAppState>(); }

const std::vector<CommandRow> table = {
    // ---- application core ----
    {"exit_app", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       exit_app(c.app);
       co_return shell::Reply();
     }},
    {"app_restart", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       app_restart(c.app);
       co_return shell::Reply();
     }},
    {"open_home_page", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       co_await open_home_page(c.app);
       co_return shell::Reply();
     }},
    {"open_login_window", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       co_await open_login_window(c.app);
       co_return shell::Reply();
     }},
    {"open_workspace", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> { co_return void_result(open_workspace(c.app)); }},
    {"get_home_dir", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> { co_return text_result(get_home_dir(c.app)); }},
    {"get_app_data_dir", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> { co_return text_result(get_app_data_dir(c.app)); }},
    {"get_current_dir", {}, [](CommandCall&) -> asio::awaitable<CommandResult> { co_return text_result(get_current_dir()); }},
    {"get_device_id", [](CommandCall& c) -> CommandResult { return shell::Reply(Json(device_id(c.app))); }, {}},
    {"build_tray_icon", [](CommandCall& c) -> CommandResult { return void_result(build_tray_icon(c.app)); }, {}},
    {"switch_auto_start", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       KESTRO_CO_TRY(on, co_await switch_auto_start(c.app, app_state(c)));
       co_return shell::Reply(Json(on));
     }},

    // ---- gateway configuration, models and skills ----

    // ---- messaging bridge ----
    {"get_config", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       co_return shell::Reply(co_await bridge::get_config(app_state(c)));
     }},
    {"set_config", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       KESTRO_CO_TRY(url, c.args.text("duvedezUrl"));
       KESTRO_CO_TRY(port, c.args.u16("callbackPort"));
       KESTRO_CO_TRY(secret, c.args.text("webhookSecret"));
       co_await bridge::set_config(app_state(c), std::move(url), port, std::move(secret));
       co_return shell::Reply();
     }},

    // ---- office ----

    // ---- updates ----
};

}  // namespace

std::span<const CommandRow> command_table() { return table; }

}  // namespace kestro::app
