// Record types shared between subsystems. Their JSON readers and writers live
// with the subsystem whose files or peers fix the format.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace kestro::core {

// One model of a provider.
struct Model {
  std::string id;
  std::string name;
  bool operator==(const Model&) const = default;
};

// One model provider's settings; JSON keys in this declared order.
struct ModelApiConfig {
  std::string baseUrl;
  std::string apiKey;
  std::string api;
  std::vector<Model> models;
  bool is_switch = false;
  bool operator==(const ModelApiConfig&) const = default;
};

struct SkillInfo {
  std::string skill_id;
  std::optional<std::string> data_url;
};

struct SecurityItem {
  std::string id;
  std::string title;
  std::string command;
  std::string description;
  std::string risk_level;  // "extreme", "high", "medium" or "low"
  bool enabled = false;
};

// One agent message as the pages receive it; absent values are null.
struct ChatMessage {
  std::string id;  // UUID v4
  std::string type;
  std::string content;
  bool is_from_user = false;
  std::int64_t timestamp = 0;  // Unix seconds
  std::optional<std::string> mediaUrl;
  std::optional<std::string> mediaType;
  std::string from;  // the reply's `to`: the channel the page names the message by
  std::optional<std::string> fromName;
  std::optional<std::string> replyTo;
  std::optional<bool> isGroup;
  std::optional<std::string> groupId;
};

// One agent reply posted to the callback server; `type` and `to` are required.
struct KestroOutgoingMessage {
  std::string type;
  std::string to;
  std::optional<std::string> replyTo;
  std::optional<std::string> text;
  std::optional<std::string> mediaUrl;
  std::optional<std::string> mediaType;
};

struct KestroCallbackRequest {
  std::string accountId;
  std::vector<KestroOutgoingMessage> messages;
};

struct KestroIncomingMessage {
  std::string type;
  std::string from;
  std::optional<std::string> fromName;
  std::string messageId;
  std::int64_t timestamp = 0;
  std::optional<std::string> text;
  std::optional<std::string> mediaUrl;
  std::optional<std::string> mediaType;
  std::optional<bool> isGroup;
  std::optional<std::string> groupId;
};

struct KestroIncomingRequest {
  std::string accountId = "default";
  std::vector<KestroIncomingMessage> messages;
};

struct OpenAIMessage {
  std::string role;
  std::string content;
};

struct OpenAIRequest {
  std::string model;
  std::vector<OpenAIMessage> messages;
  double temperature = 0;
  std::int32_t max_tokens = 0;  // negative values are passed on as given
  bool stream = false;
};

struct OpenAIChoice {
  std::int32_t index = 0;
  OpenAIMessage message;
  std::optional<std::string> finish_reason;
};

struct OpenAIUsage {
  std::int32_t prompt_tokens = 0;
  std::int32_t completion_tokens = 0;
  std::int32_t total_tokens = 0;
};

struct OpenAIResponse {
  std::string id;
  std::string object;
  std::int64_t created = 0;
  std::string model;
  std::vector<OpenAIChoice> choices;
  OpenAIUsage usage;
};

// The embedded agent-service version mapping: "kestro-<os>-<arch>-<version>"
// to the application versions that executable serves.
struct ZoduzVersionMappingConfig {
  std::map<std::string, std::vector<std::string>> version_mapping;
};

struct ZoduzProgressPayload {
  std::string stage;  // check, download, init, start, complete
  double progress = 0;
  std::string message;
};

struct ZoduzLogPayload {
  std::string timestamp;  // local "%Y-%m-%d %H:%M:%S"
  std::string level;
  std::string message;
};

// The store value "update_info".
struct UpdateRecord {
  std::string notes;
  std::string pub_date;
  std::string version;
  std::string type = "normal";           // "normal", "force" or "quietForce"
  std::string pop_frequency = "time";    // "time", "day" or "week"
  bool show_dot = false;
  bool skip = false;
};

// One entry of a directory listing; times as decimal texts of Unix seconds.
struct DirectoryEntry {
  std::string name;
  bool is_file = false;
  std::uint64_t size = 0;
  std::string modified;
  std::string created;
};

}  // namespace kestro::core
