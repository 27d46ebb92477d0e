// The chat-completion records exchanged with the gateway: the request read
// from the page and written again for the gateway, the whole reply read from
// the gateway, and the one normalised result text handed back to the page.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/records.hpp"
#include "util/record_reader.hpp"

namespace kestro::bridge {

// Every field required; `max_tokens` an i32, `temperature` any number.
std::expected<core::OpenAIRequest, util::ReadError> read_openai_request(std::string_view text);

// Compact, keys in field order, `temperature` always with a fraction or an
// exponent: only the record's own fields reach the gateway.
std::string write_openai_request(const core::OpenAIRequest& request);

std::expected<core::OpenAIResponse, util::ReadError> read_openai_response(std::string_view text);

// {"choices":[{"index":0,"message":{"content":C,"role":"assistant"}}]}
std::string completion_result_text(std::string_view content);

}  // namespace kestro::bridge
