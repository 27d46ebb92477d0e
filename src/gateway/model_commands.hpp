// The model commands of the pages. Each reads nothing but what it is given,
// takes the AppState lock, runs one models-manager operation on AppState's
// provider map (on the blocking pool: the store reads and writes files),
// lets the lock go and only then builds its answer.
#pragma once

#include <expected>
#include <string>

#include "core/app_state.hpp"
#include "gateway/model_records.hpp"
#include "util/asio.hpp"

namespace kestro::shell {
class App;
}

namespace kestro::gateway {

using ModelList = std::expected<std::vector<Model>, std::string>;
using Done = std::expected<void, std::string>;

// Loads the provider map without the lock and installs it (or an empty map
// when loading fails) under the lock. Never fails.
asio::awaitable<void> new_models_manager(shell::App& app, core::SharedAppState& state);

asio::awaitable<ModelList> get_custom_models(shell::App& app, core::SharedAppState& state, std::string provider);
asio::awaitable<ModelList> add_custom_model(shell::App& app, core::SharedAppState& state, std::string provider,
                                            Model model);
asio::awaitable<ModelList> update_custom_model(shell::App& app, core::SharedAppState& state, std::string provider,
                                               std::string model_id, Model model);
asio::awaitable<ModelList> remove_custom_model(shell::App& app, core::SharedAppState& state, std::string provider,
                                               std::string model_id);
asio::awaitable<Done> switch_start_custom_model(shell::App& app, core::SharedAppState& state, std::string provider,
                                                bool status);
asio::awaitable<std::expected<std::vector<std::string>, std::string>> sync_using_custom_models(
    shell::App& app, core::SharedAppState& state);
asio::awaitable<Done> set_custom_model_config(shell::App& app, core::SharedAppState& state, std::string provider,
                                              ModelApiConfig config);
asio::awaitable<Done> set_agent_default_model(shell::App& app, core::SharedAppState& state, std::string name);

// These two answer the JSON text of command_result_to_json.
asio::awaitable<std::expected<std::string, std::string>> get_custom_models_info(shell::App& app,
                                                                                core::SharedAppState& state,
                                                                                std::string provider);
asio::awaitable<std::expected<std::string, std::string>> get_agent_default_model(shell::App& app,
                                                                                 core::SharedAppState& state);

}  // namespace kestro::gateway
