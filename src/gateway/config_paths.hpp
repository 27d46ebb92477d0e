// Where the gateway's configuration lives: the user copy in the profile
// folder and the template copy among the application's resources.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kestro::shell {
class App;
}

namespace kestro::gateway {

inline constexpr const char* no_home_text = "无法获取用户主目录";

// The user's profile folder, read from the environment at every call.
std::expected<std::filesystem::path, std::string> user_home_dir();

// <profile>/.dezavavi: the gateway's own folder.
std::expected<std::filesystem::path, std::string> dezavavi_dir();

// The command's answer: that folder's text, absolute and without "." or
// doubled separators, so the pages weigh paths against the folder the gateway
// really uses; an error when the profile folder is relative or has "..".
std::expected<std::string, std::string> get_dezavavi_dir_command();

// <profile>/.dezavavi/dezavavi.json
std::expected<std::filesystem::path, std::string> dezavavi_config_path();

// <resources>/.dezavavi.json
std::expected<std::filesystem::path, std::string> template_config_path(const shell::App& app);

// True when the file system reports metadata for `path` (a folder counts).
bool path_exists(const std::filesystem::path& path);

}  // namespace kestro::gateway
