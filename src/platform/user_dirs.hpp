// Where the user's folders are on this system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestro::platform {

// The value of an environment variable, if set.
std::optional<std::string> env(const char* name);

// The user profile folder: USERPROFILE when set, else the home folder. Every
// place that looks for the profile folder (the gateway's ".dezavavi", the
// workspace ".kestro") goes through this one function.
std::optional<std::filesystem::path> user_profile_dir();

// The home folder: HOME, else the account's entry in the password database.
// Like the XDG folders, HOME counts only when it holds an absolute path.
std::optional<std::filesystem::path> home_dir();

// XDG base folders, with the standard fall-backs below the home folder.
std::filesystem::path xdg_data_home();
std::filesystem::path xdg_config_home();
std::filesystem::path xdg_cache_home();
// XDG_RUNTIME_DIR, else a per-user folder in the temporary folder.
std::filesystem::path xdg_runtime_dir();
// TMPDIR when it holds an absolute path, else /tmp.
std::filesystem::path temp_dir();

}  // namespace kestro::platform
