// The skills section of the gateway configuration and the template copy's
// mirror of the user copy (the built-in provider's key, the skill entries
// and the plug-in folders).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace kestro::shell {
class App;
}

namespace kestro::gateway {

// Switches the skill on in one file; after an edit of the user copy the
// template copy is brought in step. Other members of the skill's entry (a
// saved API key) stay.
std::expected<void, std::string> enable_skill_in_config(const std::filesystem::path& file, const std::string& skill_id,
                                                        shell::App& app);

// The template copy first, then the user copy, each only when it exists;
// prints one line naming the workspace on success.
std::expected<void, std::string> enable_skill_in_configs(const std::string& skill_id,
                                                         const std::filesystem::path& workspace, shell::App& app);

// Copies from `user_document` into the template copy and rewrites it. Every
// failure ends it silently.
void sync_template_config(const util::Json& user_document, shell::App& app);

// skills.entries.<id>.apiKey in the user copy, then a template sync.
std::expected<std::string, std::string> set_skill_api_key(const std::string& skill_id, const std::string& api_key,
                                                          shell::App& app);

// The key as stored, or none when the file, a level or the string is missing.
std::expected<std::optional<std::string>, std::string> get_skill_api_key(const std::string& skill_id);

}  // namespace kestro::gateway
