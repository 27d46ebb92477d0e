// The gateway's callback body and the chat message the pages receive for
// each reply in it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/records.hpp"
#include "util/json.hpp"
#include "util/record_reader.hpp"

namespace kestro::bridge {

// Strict: `accountId`, `messages` and each reply's `type` and `to` are
// required, a key given twice is refused, unknown keys are skipped, and each
// record may come as an array of its values in declared order.
std::expected<core::KestroCallbackRequest, util::ReadError> read_callback_request(std::string_view body);

// The error with its position as separate items, for the log.
std::string read_error_details(const util::ReadError& error);

// The record the pages receive for one reply, with a fresh id and time.
core::ChatMessage chat_message_for(const core::KestroOutgoingMessage& reply, std::string id, std::int64_t timestamp);

// Keys in declared order, every key written, absent values as null.
util::OrderedJson chat_message_json(const core::ChatMessage& message);

// ChatMessage { id: "…", msg_type: "…", … } under the record's internal
// field names; texts quoted and escaped, so a reply cannot forge log lines.
std::string chat_message_debug(const core::ChatMessage& message);

}  // namespace kestro::bridge
