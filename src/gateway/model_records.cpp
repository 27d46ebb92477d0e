/*
 * Converts provider and model records between structs and JSON. The readers nest, from the
 * provider map through one provider's settings and its model list down to a single model, and the
 * first error met is passed up unchanged. A record may come as an object, where unknown members
 * are skipped, or as an array read by position. The writers build key-ordered Json, while
 * command_result_to_json uses OrderedJson so that its fields keep the order of insertion.
 */
#include "gateway/model_records.hpp"

#include "gateway/reader_texts.hpp"

namespace kestro::gateway {
namespace {

using Error = std::unexpected<std::string>;

std::expected<std::string, std::string> read_text(const Json& v) {
  // Tested first because get would throw on another type; this way the mismatch comes back as an
  // error value.
  if (!v.is_string()) return Error(invalid_type_text(v, "a string"));
  return v.get<std::string>();
}

std::expected<bool, std::string> read_bool(const Json& v) {
  // Nothing is coerced: the number 1 and the text "true" are both refused.
  if (!v.is_boolean()) return Error(invalid_type_text(v, "a boolean"));
  return v.get<bool>();
}

}  // namespace

std::expected<Model, std::string> model_from_json(const Json& value) {
  Model m;
  if (value.is_object()) {
    // Presence is tracked apart from the value, since an empty text is accepted:
    // {"id":"","name":"x"} reads, while {"name":"x"} is reported as lacking id.
    bool has_id = false, has_name = false;
    // Type errors surface in this loop, ahead of the missing-field checks: {"id":5} is refused for
    // the type of id, not for the absent name.
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "id") {
        auto t = read_text(it.value());
        if (!t) return Error(t.error());
        m.id = std::move(*t);
        has_id = true;
      } else if (it.key() == "name") {
        auto t = read_text(it.value());
        if (!t) return Error(t.error());
        m.name = std::move(*t);
        has_name = true;
      }
    }
    if (!has_id) return Error(missing_field_text("id"));
    if (!has_name) return Error(missing_field_text("name"));
    return m;
  }
  if (value.is_array()) {
    const std::size_t n = value.size();
    // The order of these pointers is the array format: element 0 is id, element 1 is name.
    std::string* fields[] = {&m.id, &m.name};
    for (std::size_t i = 0; i < 2; ++i) {
      // The length is tested element by element, so ["a"] reads id and then fails with length 1,
      // while [5] fails on the type of its first element.
      if (i >= n) return Error(invalid_length_text(n, "struct Model with 2 elements"));
      auto t = read_text(value[i]);
      if (!t) return Error(t.error());
      *fields[i] = std::move(*t);
    }
    // Surplus is refused only after both fields have been read: ["a","b","c"] fails here with
    // length 3.
    if (n > 2) return Error(invalid_length_text(n, "fewer elements in array"));
    return m;
  }
  return Error(invalid_type_text(value, "struct Model"));
}

std::expected<std::vector<Model>, std::string> models_from_json(const Json& value) {
  if (!value.is_array()) return Error(invalid_type_text(value, "a sequence"));
  std::vector<Model> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto m = model_from_json(item);
    // One bad item refuses the whole list, so callers never receive a partial one.
    if (!m) return Error(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

std::expected<ModelApiConfig, std::string> model_config_from_json(const Json& value) {
  ModelApiConfig c;
  if (value.is_object()) {
    bool has_base = false, has_key = false, has_api = false, has_models = false;
    // Members are visited in the object's (sorted) order, so the first
    // wrong-typed member in key order is the one reported.
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& k = it.key();
      if (k == "baseUrl" || k == "apiKey" || k == "api") {
        auto t = read_text(it.value());
        if (!t) return Error(t.error());
        (k == "baseUrl" ? c.baseUrl : k == "apiKey" ? c.apiKey : c.api) = std::move(*t);
        (k == "baseUrl" ? has_base : k == "apiKey" ? has_key : has_api) = true;
      } else if (k == "models") {
        auto list = models_from_json(it.value());
        if (!list) return Error(list.error());
        c.models = std::move(*list);
        has_models = true;
      } else if (k == "is_switch") {
        // No has_ flag is set, as this member is optional: when it is absent, is_switch keeps the
        // value a new ModelApiConfig starts with.
        auto b = read_bool(it.value());
        if (!b) return Error(b.error());
        c.is_switch = *b;
      }
    }
    // The order of these checks picks the message when several members are absent: {} is reported
    // as lacking baseUrl.
    if (!has_base) return Error(missing_field_text("baseUrl"));
    if (!has_key) return Error(missing_field_text("apiKey"));
    if (!has_api) return Error(missing_field_text("api"));
    if (!has_models) return Error(missing_field_text("models"));
    return c;
  }
  if (value.is_array()) {
    const std::size_t n = value.size();
    constexpr std::string_view short_text = "struct ModelApiConfig with 5 elements";
    std::string* texts[] = {&c.baseUrl, &c.apiKey, &c.api};
    for (std::size_t i = 0; i < 3; ++i) {
      if (i >= n) return Error(invalid_length_text(n, short_text));
      auto t = read_text(value[i]);
      if (!t) return Error(t.error());
      *texts[i] = std::move(*t);
    }
    // The model list in fourth place is required, the switch in fifth is not. Length 3 fails here,
    // 4 leaves is_switch as it was constructed, 5 reads it, and 6 is refused below once the first
    // five have been read.
    if (n < 4) return Error(invalid_length_text(n, short_text));
    auto list = models_from_json(value[3]);
    if (!list) return Error(list.error());
    c.models = std::move(*list);
    if (n >= 5) {
      auto b = read_bool(value[4]);
      if (!b) return Error(b.error());
      c.is_switch = *b;
    }
    if (n > 5) return Error(invalid_length_text(n, "fewer elements in array"));
    return c;
  }
  return Error(invalid_type_text(value, "struct ModelApiConfig"));
}

std::expected<ProviderMap, std::string> model_configs_from_json(const Json& value) {
  if (!value.is_object()) return Error(invalid_type_text(value, "a map"));
  ProviderMap out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto c = model_config_from_json(it.value());
    if (!c) return Error(c.error());
    // emplace would keep the first of two equal names, but the keys of a JSON object are unique,
    // so nothing is dropped.
    out.emplace(it.key(), std::move(*c));
  }
  return out;
}

std::expected<CustomModelMap, std::string> custom_models_from_json(const Json& value) {
  if (!value.is_object()) return Error(invalid_type_text(value, "a map"));
  CustomModelMap out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto list = models_from_json(it.value());
    if (!list) return Error(list.error());
    // A provider with an empty list still gets an entry, so {"x":[]} gives a map of one name and
    // {} an empty map.
    out.emplace(it.key(), std::move(*list));
  }
  return out;
}

void serialize_text_field(Json& object, std::string_view key, const std::string& text) {
  object[std::string(key)] = text;
}

Json models_to_json(const std::vector<Model>& models) {
  // Made an array explicitly: without any models the result is [], whereas a default-constructed
  // Json would be null, which models_from_json refuses.
  Json out = Json::array();
  for (const auto& m : models) {
    Json item = Json::object();
    serialize_text_field(item, "id", m.id);
    serialize_text_field(item, "name", m.name);
    out.push_back(std::move(item));
  }
  return out;
}

Json model_config_to_json(const ModelApiConfig& c) {
  Json out = Json::object();
  serialize_text_field(out, "baseUrl", c.baseUrl);
  serialize_text_field(out, "apiKey", c.apiKey);
  serialize_text_field(out, "api", c.api);
  out["models"] = models_to_json(c.models);
  out["is_switch"] = c.is_switch;
  return out;
}

Json model_configs_to_json(ProviderMap configs) {
  // An explicit object for the same reason: an empty map must come out as {} for
  // model_configs_from_json to read it back.
  Json out = Json::object();
  for (auto& [name, config] : configs) out[name] = model_config_to_json(config);
  return out;
}

Json custom_models_to_json(const CustomModelMap& models) {
  Json out = Json::object();
  for (const auto& [name, list] : models) out[name] = models_to_json(list);
  return out;
}

std::string command_result_to_json(std::optional<ModelApiConfig> config) {
  // null is itself valid JSON, so the caller gets text it can parse with or without a record.
  if (!config) return "null";
  // models_to_json is not reused here because it returns key-ordered Json. Sorted keys would give
  // api, apiKey, baseUrl, is_switch, models; the assignments below give baseUrl, apiKey, api,
  // models, is_switch, so their order is part of the output.
  util::OrderedJson models = util::OrderedJson::array();
  for (const auto& m : config->models) {
    util::OrderedJson item = util::OrderedJson::object();
    item["id"] = m.id;
    item["name"] = m.name;
    models.push_back(std::move(item));
  }
  util::OrderedJson out = util::OrderedJson::object();
  out["baseUrl"] = config->baseUrl;
  out["apiKey"] = config->apiKey;
  out["api"] = config->api;
  out["models"] = std::move(models);
  out["is_switch"] = config->is_switch;
  return util::to_json_text(out);
}

}  // namespace kestro::gateway
