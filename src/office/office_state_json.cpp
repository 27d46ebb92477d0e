/*
 * Turns one status record into JSON in two ways: the generic form takes its record by value and
 * moves the texts out, the result form copies them from a reference.
 */
#include "office/office_state_json.hpp"

namespace kestro::office {

util::Json office_state_to_json(core::OfficeState record) {
  return util::Json{{"state", std::move(record.state)},
                    {"detail", std::move(record.detail)},
                    {"updated_at", std::move(record.updated_at)}};
}

util::OrderedJson office_state_result(const core::OfficeState& record) {
  util::OrderedJson out = util::OrderedJson::object();
  out["state"] = record.state;
  out["detail"] = record.detail;
  out["updated_at"] = record.updated_at;
  return out;
}

}  // namespace kestro::office
