// The agent workspace folder named by the user's gateway configuration.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kestro::gateway {

// `agents.workspace`, else `agents.defaults.workspace` (strings only, taken
// as they are), else <profile>/.dezavavi/workspace. The file is read
// tolerantly (strip_trailing_commas) and never written.
std::expected<std::filesystem::path, std::string> read_agent_workspace();

// The command's answer: the folder's text.
std::expected<std::string, std::string> get_dezavavi_workspace_command();

}  // namespace kestro::gateway
