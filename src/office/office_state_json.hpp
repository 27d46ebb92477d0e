// The two JSON forms of the office status record: as a generic value (keys in
// byte order: detail, state, updated_at), which the /status route sends, and as
// a command result (declaration order: state, detail, updated_at).
#pragma once

#include "core/office_state.hpp"
#include "util/json.hpp"

namespace kestro::office {

util::Json office_state_to_json(core::OfficeState record);
util::OrderedJson office_state_result(const core::OfficeState& record);

}  // namespace kestro::office
