// Readers of the records the pages send with the skill commands.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "util/json.hpp"

namespace kestro::gateway {

// {skill_id, data_url?}: data_url absent or null means none.
std::expected<core::SkillInfo, std::string> skill_info_from_json(const util::Json& value);
std::expected<std::vector<core::SkillInfo>, std::string> skill_infos_from_json(const util::Json& value);

// All six keys required; also the six-value array form.
std::expected<core::SecurityItem, std::string> security_item_from_json(const util::Json& value);
std::expected<std::vector<core::SecurityItem>, std::string> security_items_from_json(const util::Json& value);

}  // namespace kestro::gateway
