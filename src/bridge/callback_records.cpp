/*
 * Checks the callback's JSON against record specs, copies it into typed records, and turns each
 * reply into the chat message that pages and log receive. read_callback_request does the checking,
 * so the copying after it relies on keys and types being right. chat_message_for then maps one
 * reply, and its result is written in two forms: as JSON for the pages and as one line of text for
 * the log.
 */
#include "bridge/callback_records.hpp"

#include <fmt/format.h>

namespace kestro::bridge {
namespace {

using util::Json;
using util::ValueSpec;

// The order matters: in a record sent as an array the third value is replyTo and the fourth is
// text, so moving an entry changes what such a record means.
util::RecordSpec outgoing_message_spec() {
  return {"KestroOutgoingMessage",
          {util::required("type", ValueSpec::string()), util::required("to", ValueSpec::string()),
           util::optional("replyTo", ValueSpec::string()), util::optional("text", ValueSpec::string()),
           util::optional("mediaUrl", ValueSpec::string()), util::optional("mediaType", ValueSpec::string())}};
}

const util::RecordSpec& callback_request_spec() {
  // Built on the first call and shared by later ones; the initialisation of a local static is
  // thread-safe.
  static const util::RecordSpec spec{
      "KestroCallbackRequest",
      {util::required("accountId", ValueSpec::string()),
       util::required("messages", ValueSpec::list_of(ValueSpec::record_of(outgoing_message_spec())))}};
  return spec;
}

// Counts on the reader to keep an optional key in the record as null when it was absent, since
// at() throws for a missing key.
std::optional<std::string> optional_text(const Json& record, const char* key) {
  const Json& value = record.at(key);
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

template <class T>
util::OrderedJson or_null(const std::optional<T>& value) {
  return value ? util::OrderedJson(*value) : util::OrderedJson(nullptr);
}

std::string json_quoted(std::string_view text) { return util::to_json_text(Json(text)); }

// Texts are quoted, so a value that reads "absent" shows with quotes and a missing one without.
std::string debug_value(const std::optional<std::string>& value) { return value ? json_quoted(*value) : "absent"; }
std::string debug_value(const std::optional<bool>& value) {
  if (!value) return "absent";
  return *value ? "true" : "false";
}

}  // namespace

std::expected<core::KestroCallbackRequest, util::ReadError> read_callback_request(std::string_view body) {
  auto read = util::read_record(body, callback_request_spec());
  if (!read) return std::unexpected(std::move(read).error());
  core::KestroCallbackRequest request;
  request.accountId = read->at("accountId").get<std::string>();
  for (const Json& m : read->at("messages")) {
    core::KestroOutgoingMessage reply;
    reply.type = m.at("type").get<std::string>();
    reply.to = m.at("to").get<std::string>();
    reply.replyTo = optional_text(m, "replyTo");
    reply.text = optional_text(m, "text");
    reply.mediaUrl = optional_text(m, "mediaUrl");
    reply.mediaType = optional_text(m, "mediaType");
    request.messages.push_back(std::move(reply));
  }
  return request;
}

std::string read_error_details(const util::ReadError& error) {
  // The message ends in " at line L column C"; here they stand apart.
  std::string message = error.message;
  const std::string position = fmt::format(" at line {} column {}", error.line, error.column);
  if (message.ends_with(position)) message.resize(message.size() - position.size());
  return fmt::format("Error {{ path: {}, message: {}, line: {}, column: {} }}", json_quoted(error.path),
                     json_quoted(message), error.line, error.column);
}

core::ChatMessage chat_message_for(const core::KestroOutgoingMessage& reply, std::string id, std::int64_t timestamp) {
  core::ChatMessage m;
  m.id = std::move(id);
  m.type = reply.type;
  m.content = reply.text.value_or("");
  m.is_from_user = false;
  m.timestamp = timestamp;
  m.mediaUrl = reply.mediaUrl;
  m.mediaType = reply.mediaType;
  // The reply's `to` becomes the message's `from`; fromName, isGroup and groupId are not set here,
  // as the callback spec has no such keys.
  m.from = reply.to;
  m.replyTo = reply.replyTo;
  return m;
}

util::OrderedJson chat_message_json(const core::ChatMessage& m) {
  util::OrderedJson out = util::OrderedJson::object();
  out["id"] = m.id;
  out["type"] = m.type;
  out["content"] = m.content;
  out["is_from_user"] = m.is_from_user;
  out["timestamp"] = m.timestamp;
  out["mediaUrl"] = or_null(m.mediaUrl);
  out["mediaType"] = or_null(m.mediaType);
  out["from"] = m.from;
  out["fromName"] = or_null(m.fromName);
  out["replyTo"] = or_null(m.replyTo);
  out["isGroup"] = or_null(m.isGroup);
  out["groupId"] = or_null(m.groupId);
  return out;
}

std::string chat_message_debug(const core::ChatMessage& m) {
  return fmt::format(
      "ChatMessage {{ id: {}, msg_type: {}, content: {}, is_from_user: {}, timestamp: {}, media_url: {}, "
      "media_type: {}, from: {}, from_name: {}, reply_to: {}, is_group: {}, group_id: {} }}",
      json_quoted(m.id), json_quoted(m.type), json_quoted(m.content), m.is_from_user, m.timestamp,
      debug_value(m.mediaUrl), debug_value(m.mediaType), json_quoted(m.from), debug_value(m.fromName),
      debug_value(m.replyTo), debug_value(m.isGroup), debug_value(m.groupId));
}

}  // namespace kestro::bridge
