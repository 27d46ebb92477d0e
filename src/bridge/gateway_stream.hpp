// Turning a whole streamed completion reply (an event stream of "data: "
// lines carrying chunk objects) into the completion result text.
#pragma once

#include <string>
#include <string_view>

namespace kestro::bridge {

// Joins choices[0].delta.content of every readable chunk in order; the end
// line "[DONE]" and unreadable chunks are skipped. Never fails: no content
// at all gives an empty content.
std::string collect_gateway_stream(std::string_view body);

}  // namespace kestro::bridge
