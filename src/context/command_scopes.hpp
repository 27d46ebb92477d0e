// The folders and URLs that the scoped facility commands may reach: five
// command scopes carried by single grants, and the global scopes that apply
// to every call of their facility.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "shell/facility.hpp"

namespace kestro::context {

inline constexpr std::uint64_t scope_open_paths = 1;             // opener open_path
inline constexpr std::uint64_t scope_all_windows_file_read = 2;  // fs read_file, any window
inline constexpr std::uint64_t scope_http_fetch = 3;             // http fetch
inline constexpr std::uint64_t scope_app_windows_file_read = 4;  // fs read_file, the app windows
inline constexpr std::uint64_t scope_app_windows_text_read = 5;  // fs read_text_file, the app windows

std::map<std::uint64_t, shell::ScopeValues> command_scopes();
std::map<std::string, shell::ScopeValues> global_scopes();

}  // namespace kestro::context
