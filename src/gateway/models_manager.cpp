/*
 * Reads JSON values from the store, turns them into typed maps, edits those in memory and writes
 * whole keys back. Reading has two forms: the plain loaders turn unreadable content into an empty
 * map, while the ones ending in _for_update return an error, and the edits here start from the
 * latter. Switching a provider off, dropping models from it or deleting a custom model first
 * checks the agent's default and moves it to the fallback through set_current_model. That call
 * reloads the providers from the store and overwrites `models`, so the provider edits assign
 * `models` after it and save last.
 */
#include "gateway/models_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "core/store_access.hpp"
#include "gateway/unicode_lower.hpp"
#include "util/try.hpp"

namespace kestro::gateway {
namespace {

using Error = std::unexpected<std::string>;

// The value of `key`; absent reads as an empty object.
std::expected<Json, std::string> stored_map(shell::App& app, const char* key) {
  return core::store_get(app, key, Json::object());
}

// The value as the writers read it: null (a cleared key) and an array (an
// empty list the pages stored) hold no map to keep and read as an empty one,
// so the next write replaces them instead of failing for good.
std::expected<Json, std::string> stored_map_for_update(shell::App& app, const char* key) {
  KESTRO_TRY(value, stored_map(app, key));
  if (value.is_null() || value.is_array()) return Json::object();
  return value;
}

// For the operations that write the map back: any other stored value that
// does not read is an error, so the write never replaces it with a smaller map.
std::expected<ProviderMap, std::string> load_local_models_for_update(shell::App& app) {
  KESTRO_TRY(value, stored_map_for_update(app, local_models_key));
  auto map = model_configs_from_json(value);
  if (!map) return Error(fmt::format("读取 {} 失败: {}", local_models_key, map.error()));
  return map;
}

std::expected<CustomModelMap, std::string> load_custom_models_for_update(shell::App& app) {
  KESTRO_TRY(value, stored_map_for_update(app, custom_models_key));
  auto map = custom_models_from_json(value);
  if (!map) return Error(fmt::format("读取 {} 失败: {}", custom_models_key, map.error()));
  return map;
}

std::expected<void, std::string> save_local_models(shell::App& app, const ProviderMap& map) {
  return core::store_set(app, local_models_key, model_configs_to_json(map));
}

// The text between double quotes with backslash escapes, as a debug print shows it.
std::string debug_quoted(std::string_view text) {
  // Bytes are taken as unsigned so that those of 0x80 and above compare as large values and fall
  // through unchanged, which keeps UTF-8 text readable.
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The flush makes the line appear at once even when stdout is a pipe or a file and therefore fully
// buffered.
void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The shared frame of the three custom-list edits.
template <class Change>
std::expected<std::vector<Model>, std::string> edit_custom_list(shell::App& app, const std::string& provider,
                                                                Change&& change) {
  // Load, change, save, return the new list. An error from `change` returns before the save, so a
  // refused edit leaves the stored lists as they were.
  KESTRO_TRY(map, load_custom_models_for_update(app));
  std::vector<Model> list;
  // A provider with no stored list starts from an empty one: an insert then creates its entry, a
  // replace finds no id and fails, and a delete stores an empty list.
  if (auto it = map.find(provider); it != map.end()) list = std::move(it->second);
  KESTRO_TRY_VOID(change(list));
  // Copied rather than moved, because `list` is still the return value after the map has been
  // saved.
  map[provider] = list;
  KESTRO_TRY_VOID(save_custom_models(app, std::move(map)));
  return list;
}

}  // namespace

// A failure of the store itself is still returned; only a value that does not convert becomes an
// empty map. Don't build a write on this result, since an empty map may stand for data that could
// not be read.
std::expected<ProviderMap, std::string> load_local_models(shell::App& app) {
  KESTRO_TRY(value, stored_map(app, local_models_key));
  auto map = model_configs_from_json(value);
  return map ? std::move(*map) : ProviderMap{};
}

std::expected<CustomModelMap, std::string> load_custom_models(shell::App& app) {
  KESTRO_TRY(value, stored_map(app, custom_models_key));
  auto map = custom_models_from_json(value);
  return map ? std::move(*map) : CustomModelMap{};
}

// Tries three readings in order: no default (null or an empty object), a full provider config,
// then a bare model. A value that fits none of them counts as no default rather than as an error,
// so callers can pick a new one.
std::expected<std::optional<ModelApiConfig>, std::string> load_agent_default_model(shell::App& app) {
  KESTRO_TRY(value, core::store_get(app, agent_default_model_key, Json(nullptr)));
  if (value.is_null() || (value.is_object() && value.empty())) return std::optional<ModelApiConfig>{};
  if (auto config = model_config_from_json(value)) return std::optional<ModelApiConfig>{std::move(*config)};
  auto model = model_from_json(value);
  if (!model) return std::optional<ModelApiConfig>{};
  // A default stored as a bare model: the provider that has it stands in.
  KESTRO_TRY(providers, load_local_models(app));
  // The first provider in map order with the same id or name wins, and its whole config is
  // returned with its full model list, not just the matching model.
  for (auto& [name, config] : providers) {
    const bool has = std::any_of(config.models.begin(), config.models.end(), [&](const Model& m) {
      return m.id == model->id || m.name == model->name;
    });
    if (has) return std::optional<ModelApiConfig>{std::move(config)};
  }
  return std::optional<ModelApiConfig>{};
}

std::expected<void, std::string> save_custom_models(shell::App& app, CustomModelMap map) {
  return core::store_set(app, custom_models_key, custom_models_to_json(map));
}

// Both sides are lowercased and either the name or the id may match, so "Kestro" and "kestro"
// select the same model.
bool model_name_matches(const Model& model, const std::string& wanted) {
  const std::string w = unicode_lower(wanted);
  return unicode_lower(model.name) == w || unicode_lower(model.id) == w;
}

// Looks the provider up in the store, not in the caller's `models`, so unsaved changes in `models`
// are not seen and are overwritten. An unknown provider fails before `models` or the stored
// default is touched.
std::expected<void, std::string> set_current_model(ProviderMap& models, shell::App& app, const std::string& name) {
  print_line("set_current_model: " + name);
  KESTRO_TRY(providers, load_local_models(app));
  // Only the first slash separates: "a/b/c" gives provider "a" and model "b/c". Without a slash,
  // find returns npos, substr takes the whole name, and `wanted` stays empty.
  const auto slash = name.find('/');
  const std::string provider = name.substr(0, slash);
  std::optional<std::string> wanted;
  if (slash != std::string::npos) wanted = name.substr(slash + 1);
  print_line("provider_name: " + provider + " ------> " + (wanted ? "Some(" + debug_quoted(*wanted) + ")" : "None"));

  auto it = providers.find(provider);
  if (it == providers.end()) return Error("未找到模型: " + provider);
  ModelApiConfig chosen = it->second;
  models = providers;
  // The default is stored as a copy of the provider's config narrowed to the wanted model. A bare
  // provider name keeps the full list. The filter works on `chosen`, so `models` keeps all of the
  // provider's models.
  if (wanted)
    std::erase_if(chosen.models, [&](const Model& m) { return !model_name_matches(m, *wanted); });
  return core::store_set(app, agent_default_model_key, model_config_to_json(chosen));
}

std::expected<void, std::string> reset_default_model_if_removed(ProviderMap& models, shell::App& app,
                                                                 const std::vector<Model>& removed) {
  // No default, or one that could not be loaded, leaves nothing to reset and counts as success.
  auto current = load_agent_default_model(app);
  if (!current || !*current) return {};
  // Compares ids only, and one shared id is enough to replace the whole default.
  for (const auto& kept : (*current)->models)
    for (const auto& gone : removed)
      if (kept.id == gone.id) return set_current_model(models, app, fallback_default_model);
  return {};
}

std::expected<void, std::string> save_model_config(ProviderMap& models, shell::App& app, const std::string& provider,
                                                   ModelApiConfig config) {
  KESTRO_TRY(map, load_local_models_for_update(app));
  // extract takes the old entry out of the map, so its models can be compared with the new ones;
  // the assignment further down puts the provider back. A provider that is new skips the check.
  if (auto old = map.extract(provider)) {
    std::vector<std::string> removed_ids;
    for (const auto& m : old.mapped().models) {
      const bool kept = std::any_of(config.models.begin(), config.models.end(),
                                    [&](const Model& n) { return n.id == m.id; });
      // With old ids a, b, c and new ids a, c, only b is collected, and the default changes only
      // if it contains b. Renaming a model under the same id doesn't count as a removal.
      if (!kept) removed_ids.push_back(m.id);
    }
    KESTRO_TRY(current, load_agent_default_model(app));
    if (current) {
      const bool hit = std::any_of(current->models.begin(), current->models.end(), [&](const Model& m) {
        return std::find(removed_ids.begin(), removed_ids.end(), m.id) != removed_ids.end();
      });
      if (hit) KESTRO_TRY_VOID(set_current_model(models, app, fallback_default_model));
    }
  }
  map[provider] = std::move(config);
  // Must come after the possible set_current_model call, which filled `models` from the store,
  // where this provider still has its old config.
  models = map;
  return save_local_models(app, map);
}

std::expected<void, std::string> set_provider_switch(ProviderMap& models, shell::App& app,
                                                     const std::string& provider, bool status) {
  KESTRO_TRY(map, load_local_models_for_update(app));
  auto it = map.find(provider);
  if (it == map.end()) return Error("未找到模型: " + provider);
  it->second.is_switch = status;
  // All models of a provider being switched off count as removed for the default. The result is
  // dropped on purpose, so a failed reset doesn't stop the switch from being saved.
  if (!status) (void)reset_default_model_if_removed(models, app, it->second.models);
  models = map;
  return save_local_models(app, map);
}

// Saves the map straight after loading it, so a cleared key or a stored array becomes a proper
// map. A default is chosen only when none is set, and failing to set it doesn't fail the start.
std::expected<ProviderMap, std::string> init_models_manager(ProviderMap& models, shell::App& app) {
  KESTRO_TRY(map, load_local_models_for_update(app));
  models = map;
  KESTRO_TRY_VOID(save_local_models(app, map));
  KESTRO_TRY(current, load_agent_default_model(app));
  if (!current) (void)set_current_model(models, app, initial_default_model);
  return map;
}

std::expected<std::vector<Model>, std::string> insert_custom_model(const ProviderMap&, shell::App& app,
                                                                   const std::string& provider, Model model) {
  return edit_custom_list(app, provider, [&](std::vector<Model>& list) -> std::expected<void, std::string> {
    // Ids are unique within one provider's list; the same id under another provider is accepted.
    for (const auto& m : list)
      if (m.id == model.id) return Error("模型ID已存在: " + model.id);
    list.push_back(std::move(model));
    return {};
  });
}

std::expected<std::vector<Model>, std::string> replace_custom_model(const ProviderMap&, shell::App& app,
                                                                    const std::string& provider,
                                                                    const std::string& model_id, Model model) {
  return edit_custom_list(app, provider, [&](std::vector<Model>& list) -> std::expected<void, std::string> {
    // The entry is found by its old id and overwritten in place, so it keeps its position in the
    // list.
    auto it = std::find_if(list.begin(), list.end(), [&](const Model& m) { return m.id == model_id; });
    if (it == list.end()) return Error("模型ID不存在: " + model_id);
    *it = std::move(model);
    return {};
  });
}

std::expected<std::vector<Model>, std::string> delete_custom_model(ProviderMap& models, shell::App& app,
                                                                   const std::string& provider,
                                                                   const std::string& model_id) {
  return edit_custom_list(app, provider, [&](std::vector<Model>& list) -> std::expected<void, std::string> {
    (void)reset_default_model_if_removed(models, app, {Model{model_id, ""}});
    // Deleting an id that isn't there is no error: the list comes back and is saved unchanged.
    std::erase_if(list, [&](const Model& m) { return m.id == model_id; });
    return {};
  });
}

std::expected<std::vector<Model>, std::string> custom_models_for_provider(const ProviderMap&, shell::App& app,
                                                                          const std::string& provider) {
  KESTRO_TRY(map, load_custom_models(app));
  auto it = map.find(provider);
  return it == map.end() ? std::vector<Model>{} : it->second;
}

std::vector<std::string> enabled_provider_names(const ProviderMap& models) {
  std::vector<std::string> names;
  for (const auto& [name, config] : models)
    if (config.is_switch && name != builtin_provider) names.push_back(name);
  return names;
}

}  // namespace kestro::gateway
