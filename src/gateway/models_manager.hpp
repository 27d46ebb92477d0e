// The user's model providers, custom models and the agent's default model,
// kept in the shared store under "local_models", "custom_models" and
// "agent_default_model". Every operation reads what it needs from the store
// afresh and writes whole keys back; callers serialise them with the
// AppState lock and pass AppState's provider map as `models`, which some
// operations replace with a copy of what they loaded or saved.
//
// A stored provider map or custom-model map that does not read counts as
// empty for the operations that only read it. The operations that write the
// key back refuse instead: writing their map over it would destroy every
// provider that did read.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "gateway/model_records.hpp"

namespace kestro::shell {
class App;
}

namespace kestro::gateway {

inline constexpr const char* local_models_key = "local_models";
inline constexpr const char* custom_models_key = "custom_models";
inline constexpr const char* agent_default_model_key = "agent_default_model";

// The built-in provider, the default chosen when none is stored, and the one
// restored when the default's model goes away.
inline constexpr const char* builtin_provider = "kestro";
inline constexpr const char* initial_default_model = "kestro/Kestro";
inline constexpr const char* fallback_default_model = "kestro/kestro";

std::expected<ProviderMap, std::string> load_local_models(shell::App& app);
std::expected<CustomModelMap, std::string> load_custom_models(shell::App& app);
std::expected<std::optional<ModelApiConfig>, std::string> load_agent_default_model(shell::App& app);
std::expected<void, std::string> save_custom_models(shell::App& app, CustomModelMap map);

// `name` is "<provider>/<model name or id>" or a bare provider name.
std::expected<void, std::string> set_current_model(ProviderMap& models, shell::App& app, const std::string& name);
bool model_name_matches(const Model& model, const std::string& wanted);
std::expected<void, std::string> reset_default_model_if_removed(ProviderMap& models, shell::App& app,
                                                                 const std::vector<Model>& removed);

std::expected<void, std::string> save_model_config(ProviderMap& models, shell::App& app, const std::string& provider,
                                                   ModelApiConfig config);
std::expected<void, std::string> set_provider_switch(ProviderMap& models, shell::App& app,
                                                     const std::string& provider, bool status);
std::expected<ProviderMap, std::string> init_models_manager(ProviderMap& models, shell::App& app);

std::expected<std::vector<Model>, std::string> insert_custom_model(const ProviderMap& models, shell::App& app,
                                                                   const std::string& provider, Model model);
std::expected<std::vector<Model>, std::string> replace_custom_model(const ProviderMap& models, shell::App& app,
                                                                    const std::string& provider,
                                                                    const std::string& model_id, Model model);
std::expected<std::vector<Model>, std::string> delete_custom_model(ProviderMap& models, shell::App& app,
                                                                   const std::string& provider,
                                                                   const std::string& model_id);
std::expected<std::vector<Model>, std::string> custom_models_for_provider(const ProviderMap& models,
                                                                          shell::App& app,
                                                                          const std::string& provider);

// Switched-on providers other than the built-in one (exact name).
std::vector<std::string> enabled_provider_names(const ProviderMap& models);

}  // namespace kestro::gateway
