// A skill id names a folder, an archive and a config entry, so it becomes a
// path only when it is one plain folder name.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kestro::gateway {

// Not empty, no NUL, no '/', '\' or ':' (a drive), and no "..".
bool is_plain_skill_id(std::string_view id);

// The refusal of an id that is not one plain folder name.
std::string invalid_skill_id_text(std::string_view id);

std::expected<void, std::string> check_skill_id(std::string_view id);

}  // namespace kestro::gateway
