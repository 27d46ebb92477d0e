/*
 * Walks the reply body line by line, parses the payload of each data line as JSON and appends the
 * text found in it to one string, which completion_result_text wraps at the end. A line that fails
 * a step is passed over, so a bad chunk loses only its own text. The helpers keep no state and
 * hand back views or pointers into what they were given.
 */
#include "bridge/gateway_stream.hpp"

#include "bridge/openai_records.hpp"
#include "util/json.hpp"

namespace kestro::bridge {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// choices[0].delta.content when every step is of the right kind.
const util::Json* delta_content(const util::Json& chunk) {
  const util::Json* choices = util::find_member(chunk, "choices");
  // front() on an empty array is undefined, so the empty test must come before it is used.
  if (!choices || !choices->is_array() || choices->empty()) return nullptr;
  const util::Json* delta = util::find_member(choices->front(), "delta");
  if (!delta || !delta->is_object()) return nullptr;
  const util::Json* content = util::find_member(*delta, "content");
  if (!content || !content->is_string()) return nullptr;
  return content;
}

}  // namespace

std::string collect_gateway_stream(std::string_view body) {
  constexpr std::string_view data_prefix = "data: ";
  std::string content;
  while (!body.empty()) {
    const std::size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    // An unterminated last line is still read; the empty rest then ends the loop.
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(data_prefix)) continue;
    const std::string_view payload = line.substr(data_prefix.size());
    // Lines after the end line are still read: a gateway may send them.
    if (trim(payload) == "[DONE]") continue;
    auto chunk = util::parse_json(payload);
    if (!chunk) continue;
    // The piece points into this chunk, so its text must be copied before the next turn.
    if (const util::Json* piece = delta_content(*chunk)) content += piece->get_ref<const std::string&>();
  }
  return completion_result_text(content);
}

}  // namespace kestro::bridge
