// The bridge's wire format between a page and its view: a call comes in as
// the JSON text {cmd, args, token}; its answer goes back as the JSON text
// [true, result] or [false, error text].
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace kestro::shell::gtk {

struct PageMessage {
  std::string command;
  util::Json args = util::Json::object();
};

// Refuses anything that is not a well-formed call carrying the view's token.
// The error texts go back to the calling frame, so they name no secret.
std::expected<PageMessage, std::string> parse_page_message(std::string_view text, std::string_view view_token);

// `json` as a responder gives it: the result, or the error as a JSON string.
std::string encode_answer(bool ok, const std::string& json);

}  // namespace kestro::shell::gtk
