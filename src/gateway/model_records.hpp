// JSON forms of the model-provider records as the store and the pages hold
// them. Stored values are key-ordered objects; a command result that carries
// one provider record is compact text in declaration order.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.hpp"
#include "util/json.hpp"

namespace kestro::gateway {

using core::Model;
using core::ModelApiConfig;
using util::Json;

// Provider name to its settings; provider name to its custom models.
using ProviderMap = std::map<std::string, ModelApiConfig>;
using CustomModelMap = std::map<std::string, std::vector<Model>>;

// Readers take an object or the array of the field values in declaration
// order; their errors are the strict reader's standard messages.
std::expected<Model, std::string> model_from_json(const Json& value);
std::expected<std::vector<Model>, std::string> models_from_json(const Json& value);
std::expected<ModelApiConfig, std::string> model_config_from_json(const Json& value);
std::expected<ProviderMap, std::string> model_configs_from_json(const Json& value);
std::expected<CustomModelMap, std::string> custom_models_from_json(const Json& value);

void serialize_text_field(Json& object, std::string_view key, const std::string& text);
Json model_config_to_json(const ModelApiConfig& config);
Json models_to_json(const std::vector<Model>& models);
Json model_configs_to_json(ProviderMap configs);
Json custom_models_to_json(const CustomModelMap& models);

// "null", or {"baseUrl":..,"apiKey":..,"api":..,"models":[{"id":..,"name":..}],"is_switch":..}.
std::string command_result_to_json(std::optional<ModelApiConfig> config);

}  // namespace kestro::gateway
