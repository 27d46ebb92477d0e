// Every application command in one table: name, the arguments read from the
// page, and whether it runs on the main thread (sync) or as a task (async).
// Managed states and the application handle are supplied here, never read
// from the page.
#include <vector>

#include "app/directory_commands.hpp"
#include "app/dispatcher.hpp"
#include "bridge/bridge_settings.hpp"
#include "core/app_state.hpp"
#include "util/try.hpp"

namespace kestro::app {
namespace {

using util::Json;

CommandResult text_result(std::expected<std::string, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return shell::Reply(Json(*r));
}

core::SharedAppState& app_state(CommandCall& c) { return *c.app.state<core::SharedAppState>(); }

const std::vector<CommandRow> table = {
    // ---- application core ----
    {"get_home_dir", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> { co_return text_result(get_home_dir(c.app)); }},
    {"get_app_data_dir", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> { co_return text_result(get_app_data_dir(c.app)); }},
    {"get_current_dir", {}, [](CommandCall&) -> asio::awaitable<CommandResult> { co_return text_result(get_current_dir()); }},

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
