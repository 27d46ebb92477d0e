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
#include "bridge/bridge_commands.hpp"
#include "core/app_state.hpp"
#include "office/office_commands.hpp"
#include "gateway/commands.hpp"
#include "updates/update_commands.hpp"
#include "util/try.hpp"
#include "zoduz/zoduz_events.hpp"

namespace kestro::app {
namespace {

using util::Json;

// Success becomes an empty Reply and a failure keeps its text unchanged, so the page is rejected
// with exactly what the command reported.
CommandResult void_result(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return shell::Reply();
}

// The text is wrapped in Json, so it reaches the page as one JSON string even when it looks like
// JSON itself: the text {"a":1} arrives as a quoted string, not as an object. Rows whose text is
// already JSON use Reply::raw instead.
CommandResult text_result(std::expected<std::string, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return shell::Reply(Json(*r));
}

// Dereferences the managed state without a test. This relies on run() handing the state to
// app.manage before it sets the command handler, so a new start-up path must keep that order.
core::SharedAppState& app_state(CommandCall& c) { return *c.app.state<core::SharedAppState>(); }

// Each row fills one of the two function slots and leaves the other as {}: get_device_id has its
// function in the second place (sync), get_home_dir in the third (async). The dispatcher looks at
// sync first, so a row with both would never run its async function. The parameter c refers to an
// object in the dispatcher's own frame, which outlives the command, so it may be used after a
// co_await.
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
       // The reply is made only after the awaited call has finished, so the page's call stays open
       // until then.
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
    // What the agent service start-up reported before the asking view listened.
    {"get_zoduz_startup_state", {}, [](CommandCall&) -> asio::awaitable<CommandResult> {
       co_return shell::Reply(zoduz::to_json(zoduz::startup_report()));
     }},
    {"get_device_id", [](CommandCall& c) -> CommandResult { return text_result(device_id(c.app)); }, {}},
    {"build_tray_icon", [](CommandCall& c) -> CommandResult { return void_result(build_tray_icon(c.app)); }, {}},
    {"switch_auto_start", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       // The page is answered with the value the switch returns, so it can show the outcome
       // instead of assuming one. A failure ends the command here with its error text.
       KESTRO_CO_TRY(on, co_await switch_auto_start(c.app, app_state(c)));
       co_return shell::Reply(Json(on));
     }},

    // ---- gateway configuration, models and skills ----
    // The configuration edits block on file I/O and one process-wide lock,
    // so they run on the blocking pool.
    {"get_dezavavi_workspace_command", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       co_return text_result(co_await c.app.runtime().run_blocking([] { return gateway::get_dezavavi_workspace_command(); }));
     }},
    {"get_dezavavi_dir", {}, [](CommandCall&) -> asio::awaitable<CommandResult> {
       // Called directly on the task, without the hop to the blocking pool that its neighbours
       // make.
       co_return text_result(gateway::get_dezavavi_dir_command());
     }},
    {"set_api_key", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       KESTRO_CO_TRY(key, c.args.text("apiKey"));
       // The lambda takes key by reference. That holds because this coroutine stays suspended,
       // with key in its frame, until the pool hands back the result; work that is not awaited
       // here would need its own copy.
       co_return text_result(co_await c.app.runtime().run_blocking([&] { return gateway::set_api_key(key); }));
     }},
    {"get_api_key", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       co_return text_result(co_await c.app.runtime().run_blocking([] { return gateway::get_api_key(); }));
     }},
    {"set_dingtalk_config", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       // Arguments are read in the order written and the first failure ends the command. With both
       // fields missing, the page hears about clientId only, and no configuration is touched.
       KESTRO_CO_TRY(id, c.args.text("clientId"));
       KESTRO_CO_TRY(secret, c.args.text("clientSecret"));
       co_return text_result(
           co_await c.app.runtime().run_blocking([&] { return gateway::set_dingtalk_config(id, secret); }));
     }},
    {"set_feishu_config", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       KESTRO_CO_TRY(id, c.args.text("appId"));
       KESTRO_CO_TRY(secret, c.args.text("appSecret"));
       co_return text_result(
           co_await c.app.runtime().run_blocking([&] { return gateway::set_feishu_config(id, secret); }));
     }},
    {"set_skill_api_key", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       KESTRO_CO_TRY(skill, c.args.text("skillId"));
       KESTRO_CO_TRY(key, c.args.text("apiKey"));
       // The application handle is used on a pool thread here, not on the main thread, so whatever
       // set_skill_api_key does with it must be allowed there.
       co_return text_result(
           co_await c.app.runtime().run_blocking([&] { return gateway::set_skill_api_key(skill, key, c.app); }));
     }},
    {"get_skill_api_key", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       KESTRO_CO_TRY(skill, c.args.text("skillId"));
       KESTRO_CO_TRY(key, co_await c.app.runtime().run_blocking([&] { return gateway::get_skill_api_key(skill); }));
       // Keeps two outcomes apart: a failed read has already left with an error on the line above,
       // while a read that found no key succeeds and answers null.
       co_return shell::Reply(key ? Json(*key) : Json(nullptr));
     }},
    {"enable_skill", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       KESTRO_CO_TRY(skill, c.args.text("skillId"));
       // A call without url is still valid, whereas a missing skillId is an error.
       KESTRO_CO_TRY(url, c.args.optional_text("url"));
       co_return text_result(co_await gateway::enable_skill(c.app, std::move(skill), std::move(url)));
     }},
    {"check_and_install_enabled_skills", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       KESTRO_CO_TRY(ids, c.args.text_list("enabledSkillIds"));
       // The converter turns the page's JSON into typed records before anything is awaited, so a
       // malformed skillsInfo is refused before the check and installation begin.
       KESTRO_CO_TRY(infos, c.args.record<std::vector<core::SkillInfo>>("skillsInfo", gateway::skill_infos_from_json));
       co_return text_result(
           co_await gateway::check_and_install_enabled_skills(c.app.runtime(), std::move(ids), std::move(infos)));
     }},
    {"update_safety_executor_skill", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       KESTRO_CO_TRY(items,
                     c.args.record<std::vector<core::SecurityItem>>("securityItems", gateway::security_items_from_json));
       co_return text_result(co_await gateway::update_safety_executor_skill(c.app.runtime(), std::move(items)));
     }},
    {"new_models_manager", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       co_await gateway::new_models_manager(c.app, app_state(c));
       co_return shell::Reply();
     }},
    {"get_custom_models", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       KESTRO_CO_TRY(provider, c.args.text("providerName"));
       KESTRO_CO_TRY(list, co_await gateway::get_custom_models(c.app, app_state(c), std::move(provider)));
       // The get, add, update and remove commands for custom models all answer through
       // models_to_json, so the page can read the four replies with the same code. A change to
       // that shape affects them all.
       co_return shell::Reply(gateway::models_to_json(list));
     }},
    {"add_custom_model", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       KESTRO_CO_TRY(provider, c.args.text("providerName"));
       KESTRO_CO_TRY(model, c.args.record<core::Model>("model", gateway::model_from_json));
       KESTRO_CO_TRY(list, co_await gateway::add_custom_model(c.app, app_state(c), std::move(provider), std::move(model)));
       co_return shell::Reply(gateway::models_to_json(list));
     }},
    {"update_custom_model", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       KESTRO_CO_TRY(provider, c.args.text("providerName"));
       KESTRO_CO_TRY(id, c.args.text("modelId"));
       KESTRO_CO_TRY(model, c.args.record<core::Model>("model", gateway::model_from_json));
       // Provider and id are both plain strings, so swapping them would still compile. Keep their
       // order in step with the declaration.
       KESTRO_CO_TRY(list, co_await gateway::update_custom_model(c.app, app_state(c), std::move(provider), std::move(id),
                                                                 std::move(model)));
       co_return shell::Reply(gateway::models_to_json(list));
     }},
    {"remove_custom_model", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       KESTRO_CO_TRY(provider, c.args.text("providerName"));
       KESTRO_CO_TRY(id, c.args.text("modelId"));
       KESTRO_CO_TRY(list, co_await gateway::remove_custom_model(c.app, app_state(c), std::move(provider), std::move(id)));
       co_return shell::Reply(gateway::models_to_json(list));
     }},
    {"switch_start_custom_model", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       KESTRO_CO_TRY(name, c.args.text("name"));
       // Must be present: turning a model on or off has no default, unlike isGroup in
       // send_message, which may be left out.
       KESTRO_CO_TRY(status, c.args.boolean("status"));
       co_return void_result(co_await gateway::switch_start_custom_model(c.app, app_state(c), std::move(name), status));
     }},
    {"sync_using_custom_models", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       KESTRO_CO_TRY(names, co_await gateway::sync_using_custom_models(c.app, app_state(c)));
       co_return shell::Reply(Json(names));
     }},
    {"set_custom_model_config", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       KESTRO_CO_TRY(name, c.args.text("name"));
       KESTRO_CO_TRY(config, c.args.record<core::ModelApiConfig>("config", gateway::model_config_from_json));
       co_return void_result(
           co_await gateway::set_custom_model_config(c.app, app_state(c), std::move(name), std::move(config)));
     }},
    {"set_agent_default_model", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       KESTRO_CO_TRY(name, c.args.text("name"));
       co_return void_result(co_await gateway::set_agent_default_model(c.app, app_state(c), std::move(name)));
     }},
    {"get_agent_default_model", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       KESTRO_CO_TRY(text, co_await gateway::get_agent_default_model(c.app, app_state(c)));
       // The text goes out through raw, without the Json wrapping of text_result, which would
       // deliver a quoted string in place of the value the text spells out.
       co_return shell::Reply::raw(std::move(text));
     }},
    {"get_custom_models_info", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       KESTRO_CO_TRY(provider, c.args.text("providerName"));
       KESTRO_CO_TRY(text, co_await gateway::get_custom_models_info(c.app, app_state(c), std::move(provider)));
       // Raw for the same reason as in get_agent_default_model.
       co_return shell::Reply::raw(std::move(text));
     }},

    // ---- messaging bridge ----
    {"get_config", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       co_return shell::Reply(co_await bridge::get_config(app_state(c)));
     }},
    {"set_config", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       KESTRO_CO_TRY(url, c.args.text("duvedezUrl"));
       // The result is a 16-bit port, so set_config receives a value from 0 to 65535. This row
       // adds no check of its own, for example against 0.
       KESTRO_CO_TRY(port, c.args.u16("callbackPort"));
       KESTRO_CO_TRY(secret, c.args.text("webhookSecret"));
       // Reached only when all three arguments were read, so a bad webhookSecret cannot leave the
       // address and port changed on their own.
       co_await bridge::set_config(app_state(c), std::move(url), port, std::move(secret));
       co_return shell::Reply();
     }},
    {"send_message", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       KESTRO_CO_TRY(content, c.args.text("content"));
       KESTRO_CO_TRY(msg_type, c.args.text("msgType"));
       // From here on the fields may be absent without failing the call; only content and msgType
       // are required.
       KESTRO_CO_TRY(source_from, c.args.optional_text("sourceFrom"));
       KESTRO_CO_TRY(media_url, c.args.optional_text("mediaUrl"));
       KESTRO_CO_TRY(media_type, c.args.optional_text("mediaType"));
       KESTRO_CO_TRY(from_name, c.args.optional_text("fromName"));
       KESTRO_CO_TRY(is_group, c.args.optional_boolean("isGroup"));
       KESTRO_CO_TRY(group_id, c.args.optional_text("groupId"));
       // Member by member: g++ 12 frees a string moved into a braced
       // aggregate inside a coroutine a second time.
       bridge::SendMessageArgs args;
       args.content = std::move(content);
       args.msg_type = std::move(msg_type);
       args.source_from = std::move(source_from);
       args.media_url = std::move(media_url);
       args.media_type = std::move(media_type);
       args.from_name = std::move(from_name);
       args.is_group = is_group;
       args.group_id = std::move(group_id);
       // The timeout comes from the application's endpoints, not from the page. All strings were
       // moved into args above, so the locals must not be read after this point.
       auto sent = co_await bridge::send_message(c.app.runtime(), std::move(args),
                                                 bridge::bridge_endpoints(c.app).webhook_timeout);
       co_return void_result(std::move(sent));
     }},
    {"send_to_gateway", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       KESTRO_CO_TRY(data, c.args.text("data"));
       KESTRO_CO_TRY(token, c.args.text("token"));
       // Member by member: g++ 12 frees a string moved into a braced
       // aggregate inside a coroutine a second time.
       const auto endpoints = bridge::bridge_endpoints(c.app);
       bridge::CompletionsTarget target;
       // The page supplies only the data and the token. Where the request goes and how long it may
       // take are decided here, so a page cannot redirect it.
       target.url = endpoints.completions_url;
       target.timeout = endpoints.completions_timeout;
       auto answer = co_await bridge::send_to_gateway(c.app.runtime(), std::move(data), std::move(token),
                                                      std::move(target));
       co_return text_result(std::move(answer));
     }},
    {"get_gateway_token", {}, [](CommandCall&) -> asio::awaitable<CommandResult> {
       KESTRO_CO_TRY(token, bridge::get_gateway_token());
       // As with get_skill_api_key, a missing token is a successful null, and only a failed lookup
       // is an error.
       co_return shell::Reply(token ? Json(*token) : Json(nullptr));
     }},
    {"read_file", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       KESTRO_CO_TRY(path, c.args.path("path"));
       // Runs to its end on the task without suspending, so the thread that carries the task is
       // occupied for the whole read.
       co_return text_result(bridge::read_file(path));
     }},
    {"read_directory", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       KESTRO_CO_TRY(path, c.args.path("path"));
       co_return text_result(bridge::read_directory(path));
     }},
    {"start_callback_server_with_retry", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       // Nothing is taken back from this call, so the reply does not tell the page whether the
       // server is listening.
       bridge::start_callback_server_with_retry(c.app);
       co_return shell::Reply();
     }},

    // ---- office ----
    {"get_office_status", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       auto record = co_await office::get_office_status(*c.app.state<core::OfficeStateHolder>());
       co_return shell::Reply(office::office_state_result(record));
     }},
    // Asked by the office view before it talks to the office server's port.
    {"get_office_server_state", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       // Unlike get_office_status, this needs no co_await: the state is read and answered in one
       // step.
       co_return shell::Reply(office::get_office_server_state(*c.app.state<core::OfficeStateHolder>()));
     }},
    {"set_office_status", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       auto holder = c.app.state<core::OfficeStateHolder>();
       KESTRO_CO_TRY(state, c.args.text("state"));
       KESTRO_CO_TRY(detail, c.args.text("detail"));
       // Both texts are read before this call, so a missing detail leaves the old state in place.
       co_await office::set_office_status(*holder, std::move(state), std::move(detail));
       co_return shell::Reply();
     }},
    {"get_office_store", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       KESTRO_CO_TRY(key, c.args.text("key"));
       KESTRO_CO_TRY(value, office::get_office_store(c.app, key));
       // The stored value is passed on as it is, so the page gets back whatever kind of JSON value
       // the store returned, not a text form of it.
       co_return shell::Reply(value);
     }},
    {"set_office_store", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       KESTRO_CO_TRY(key, c.args.text("key"));
       // Accepts the argument without asking for a particular type, the counterpart of
       // get_office_store. Only the key has to be text.
       KESTRO_CO_TRY(value, c.args.any("value"));
       co_return void_result(office::set_office_store(c.app, key, std::move(value)));
     }},

    // ---- updates ----
    {"check_update", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       // The result holds nothing but success or an error text, so a successful reply does not say
       // whether an update was found.
       co_return void_result(co_await updates::check_update(c.app));
     }},
    {"download_and_install_update", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       // The page's call stays pending through the whole awaited operation and then settles once,
       // with no progress in the reply.
       co_return void_result(co_await updates::download_and_install_update(c.app));
     }},
    {"install_update", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       co_return void_result(co_await updates::install_update(c.app));
     }},
    {"update_is_downloaded", {}, [](CommandCall& c) -> asio::awaitable<CommandResult> {
       // The answer is a bare true or false with no error branch; only an exception, which the
       // dispatcher catches, can make this command fail.
       co_return shell::Reply(Json(co_await updates::update_is_downloaded(c.app)));
     }},
};

}  // namespace

// The span points into the table above and running tasks keep pointers to its rows, so the table
// must stay unchanged for the life of the process. Do not call this while globals are still being
// initialised, since the vector may not be filled yet.
std::span<const CommandRow> command_table() { return table; }

}  // namespace kestro::app
