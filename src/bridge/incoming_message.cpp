/*
 * Maps the page's arguments onto one message record and writes a request holding such records as
 * JSON. build_incoming_message decides by the message kind where the content goes; message_json
 * and incoming_request_body then only copy fields across. Optional fields stay empty in the record
 * and become null at writing, through or_null.
 */
#include "bridge/incoming_message.hpp"

#include "util/json.hpp"

namespace kestro::bridge {
namespace {

util::OrderedJson or_null(const std::optional<std::string>& value) {
  return value ? util::OrderedJson(*value) : util::OrderedJson(nullptr);
}

util::OrderedJson or_null(const std::optional<bool>& value) {
  return value ? util::OrderedJson(*value) : util::OrderedJson(nullptr);
}

util::OrderedJson message_json(const core::KestroIncomingMessage& m) {
  // OrderedJson keeps insertion order, so the order of these assignments is the key order in the
  // body.
  util::OrderedJson out = util::OrderedJson::object();
  out["type"] = m.type;
  out["from"] = m.from;
  out["fromName"] = or_null(m.fromName);
  out["messageId"] = m.messageId;
  out["timestamp"] = m.timestamp;
  out["text"] = or_null(m.text);
  out["mediaUrl"] = or_null(m.mediaUrl);
  out["mediaType"] = or_null(m.mediaType);
  out["isGroup"] = or_null(m.isGroup);
  out["groupId"] = or_null(m.groupId);
  return out;
}

}  // namespace

core::KestroIncomingMessage build_incoming_message(const SendMessageArgs& args, std::string message_id,
                                                   std::int64_t timestamp) {
  core::KestroIncomingMessage m;
  m.type = args.msg_type;
  // Only an absent source gets the default; an empty text is kept as it is.
  m.from = args.source_from.value_or("we_chat");
  m.fromName = args.from_name;
  m.messageId = std::move(message_id);
  m.timestamp = timestamp;
  const bool carries_link = args.msg_type == "image" || args.msg_type == "media";
  const bool has_content = !args.content.empty();
  if (carries_link) {
    // The content wins over media_url: an "image" with content "a" and media_url "b" links to "a",
    // and to "b" when its content is empty. Its text stays unset either way.
    m.mediaUrl = has_content ? std::optional<std::string>(args.content) : args.media_url;
  } else {
    if (has_content) m.text = args.content;
    m.mediaUrl = args.media_url;
  }
  m.mediaType = args.media_type;
  m.isGroup = args.is_group;
  m.groupId = args.group_id;
  return m;
}

std::string incoming_request_body(const core::KestroIncomingRequest& request) {
  util::OrderedJson messages = util::OrderedJson::array();
  for (const auto& m : request.messages) messages.push_back(message_json(m));
  util::OrderedJson body = util::OrderedJson::object();
  body["accountId"] = request.accountId;
  body["messages"] = std::move(messages);
  return util::to_json_text(body);
}

}  // namespace kestro::bridge
