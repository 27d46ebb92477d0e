/*
 * Checks the content type, has util::read_json read the body against the given spec, and turns a
 * failure into the matching refusal.
 */
#include "net/record_body.hpp"

#include "net/json_body.hpp"

namespace kestro::net {

std::expected<util::Json, Response> read_record_body(const Request& request, const util::ValueSpec& spec,
                                                     util::TrailingText trailing) {
  if (auto refusal = require_json_content_type(request)) return std::unexpected(std::move(*refusal));
  auto read = util::read_json(request.body, spec, trailing);
  if (read) return std::move(*read);
  const auto& error = read.error();
  // Kinds other than syntax all count as data faults and answer 422.
  if (error.kind == util::ReadErrorKind::syntax)
    return std::unexpected(json_syntax_refusal(util::read_error_text(error)));
  return std::unexpected(json_data_refusal({error.path, error.message}));
}

}  // namespace kestro::net
