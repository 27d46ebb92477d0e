// The message the application posts to the gateway's webhook, built from the
// page's arguments, and its exact body bytes (keys in declared order, every
// key written, absent values as null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records.hpp"

namespace kestro::bridge {

// The arguments of `send_message` as the page passes them.
struct SendMessageArgs {
  std::string content;
  std::string msg_type;
  std::optional<std::string> source_from;
  std::optional<std::string> media_url;
  std::optional<std::string> media_type;
  std::optional<std::string> from_name;
  std::optional<bool> is_group;
  std::optional<std::string> group_id;
};

// "image" and "media" (exactly) carry the content as their link, every other
// kind carries it as text; an empty content is no content.
core::KestroIncomingMessage build_incoming_message(const SendMessageArgs& args, std::string message_id,
                                                   std::int64_t timestamp);

// {"accountId":"default","messages":[<the message>]}, compact.
std::string incoming_request_body(const core::KestroIncomingRequest& request);

}  // namespace kestro::bridge
