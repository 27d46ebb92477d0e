// Reading a request body as a declared record (util/record_reader.hpp), with
// the refusals of JSON routes (json_body.hpp): 415 without a JSON content
// type, 400 when the body is not well-formed, 422 when it is not the record.
// The record reader's descriptions name the fault's line and column.
#pragma once

#include <expected>

#include "net/http_message.hpp"
#include "util/record_reader.hpp"

namespace kestro::net {

std::expected<util::Json, Response> read_record_body(const Request& request, const util::ValueSpec& spec,
                                                     util::TrailingText trailing = util::TrailingText::refuse);

}  // namespace kestro::net
