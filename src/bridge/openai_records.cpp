/*
 * Reads and writes the chat records in two stages. A record spec first checks the shape of the
 * incoming JSON; the fields are then copied into the core structs with at() and get(), which rely
 * on that check having passed. A failed check returns the reader's error and no partly filled
 * record. Writing builds OrderedJson from the struct, and completion_result_text makes the page's
 * result from a bare text.
 */
#include "bridge/openai_records.hpp"

#include "util/json.hpp"

namespace kestro::bridge {
namespace {

using util::Json;
using util::required;
using util::ValueSpec;

// Shared by the request and the response, so loosening it changes what both accept. message_from
// reads both fields as texts and would throw on a null or a list.
util::RecordSpec message_spec() {
  return {"OpenAIMessage", {required("role", ValueSpec::string()), required("content", ValueSpec::string())}};
}

const util::RecordSpec& request_spec() {
  // Built once, at the first call, and kept for the life of the program.
  static const util::RecordSpec spec{
      "OpenAIRequest",
      {required("model", ValueSpec::string()),
       required("messages", ValueSpec::list_of(ValueSpec::record_of(message_spec()))),
       required("temperature", ValueSpec::floating()), required("max_tokens", ValueSpec::signed_integer(32)),
       required("stream", ValueSpec::boolean())}};
  return spec;
}

const util::RecordSpec& response_spec() {
  // choice and usage stand before spec because its initialiser uses them.
  static const util::RecordSpec choice{
      "OpenAIChoice",
      {required("index", ValueSpec::signed_integer(32)), required("message", ValueSpec::record_of(message_spec())),
       util::optional("finish_reason", ValueSpec::string())}};
  static const util::RecordSpec usage{"OpenAIUsage",
                                      {required("prompt_tokens", ValueSpec::signed_integer(32)),
                                       required("completion_tokens", ValueSpec::signed_integer(32)),
                                       required("total_tokens", ValueSpec::signed_integer(32))}};
  static const util::RecordSpec spec{
      "OpenAIResponse",
      {required("id", ValueSpec::string()), required("object", ValueSpec::string()),
       required("created", ValueSpec::signed_integer(64)), required("model", ValueSpec::string()),
       required("choices", ValueSpec::list_of(ValueSpec::record_of(choice))),
       required("usage", ValueSpec::record_of(usage))}};
  return spec;
}

core::OpenAIMessage message_from(const Json& m) {
  return {m.at("role").get<std::string>(), m.at("content").get<std::string>()};
}

}  // namespace

std::expected<core::OpenAIRequest, util::ReadError> read_openai_request(std::string_view text) {
  auto read = util::read_record(text, request_spec());
  if (!read) return std::unexpected(std::move(read).error());
  core::OpenAIRequest request;
  request.model = read->at("model").get<std::string>();
  for (const Json& m : read->at("messages")) request.messages.push_back(message_from(m));
  request.temperature = read->at("temperature").get<double>();
  // get() converts without a range check; the 32-bit limit is kept by the spec, so the two widths
  // must change together.
  request.max_tokens = read->at("max_tokens").get<std::int32_t>();
  request.stream = read->at("stream").get<bool>();
  return request;
}

std::string write_openai_request(const core::OpenAIRequest& request) {
  util::OrderedJson messages = util::OrderedJson::array();
  for (const auto& m : request.messages) {
    util::OrderedJson message = util::OrderedJson::object();
    message["role"] = m.role;
    message["content"] = m.content;
    messages.push_back(std::move(message));
  }
  // Insertion order is the key order of the text sent to the gateway.
  util::OrderedJson out = util::OrderedJson::object();
  out["model"] = request.model;
  out["messages"] = std::move(messages);
  out["temperature"] = request.temperature;  // a double: written "1.0", never "1"
  out["max_tokens"] = request.max_tokens;
  out["stream"] = request.stream;
  return util::to_json_text(out);
}

std::expected<core::OpenAIResponse, util::ReadError> read_openai_response(std::string_view text) {
  auto read = util::read_record(text, response_spec());
  if (!read) return std::unexpected(std::move(read).error());
  core::OpenAIResponse response;
  response.id = read->at("id").get<std::string>();
  response.object = read->at("object").get<std::string>();
  response.created = read->at("created").get<std::int64_t>();
  response.model = read->at("model").get<std::string>();
  for (const Json& c : read->at("choices")) {
    core::OpenAIChoice choice;
    choice.index = c.at("index").get<std::int32_t>();
    choice.message = message_from(c.at("message"));
    // at() throws on a missing key, so this counts on read_record leaving an omitted finish_reason
    // in place as null. A null leaves the optional empty.
    if (const Json& reason = c.at("finish_reason"); !reason.is_null()) choice.finish_reason = reason.get<std::string>();
    response.choices.push_back(std::move(choice));
  }
  const Json& usage = read->at("usage");
  response.usage = {usage.at("prompt_tokens").get<std::int32_t>(), usage.at("completion_tokens").get<std::int32_t>(),
                    usage.at("total_tokens").get<std::int32_t>()};
  return response;
}

std::string completion_result_text(std::string_view content) {
  // Json keeps keys in byte order, which is the order the pages expect here.
  Json message = {{"content", content}, {"role", "assistant"}};
  Json choice = {{"index", 0}, {"message", std::move(message)}};
  // Json::array asks for a list of one outright; plain braces around a single Json may be taken as
  // a copy of it.
  return util::to_json_text(Json{{"choices", Json::array({std::move(choice)})}});
}

}  // namespace kestro::bridge
