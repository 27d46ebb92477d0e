// Installing skills into the gateway's agent workspace: one skill folder
// per id in <workspace>/skills, counted as installed when it holds SKILL.md.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "util/asio.hpp"
#include "util/runtime.hpp"

namespace kestro::shell {
class App;
}

namespace kestro::gateway {

// Downloads the archive into a private temporary folder, unpacks it, copies
// its content into a staging folder beside the skill folder and only then
// swaps it in: a failure at any step leaves the installed skill (if any) as
// it was, and the temporaries are removed either way. `skill_id` must be a
// plain skill id.
asio::awaitable<std::expected<void, std::string>> install_skill(util::Runtime& runtime, std::string skill_id,
                                                                std::string url, std::filesystem::path workspace);

// Installs the skill when its folder lacks SKILL.md (which needs `url`), then
// switches it on in both configuration copies.
asio::awaitable<std::expected<std::string, std::string>> enable_skill(shell::App& app, std::string skill_id,
                                                                      std::optional<std::string> url);

// Installs every enabled skill whose folder lacks SKILL.md, one after another;
// one skill's failure does not stop the others. Answers the summary line.
asio::awaitable<std::expected<std::string, std::string>> check_and_install_enabled_skills(
    util::Runtime& runtime, std::vector<std::string> enabled_skill_ids, std::vector<core::SkillInfo> skills_info);

}  // namespace kestro::gateway
