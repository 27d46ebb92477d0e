// The application's own access to the shared store file "store.json": the
// same in-memory instance the pages use, so a value set on one side is seen
// by the other at once.
#pragma once

#include <expected>
#include <string>

#include "shell/app.hpp"
#include "util/json.hpp"

namespace kestro::core {

inline constexpr const char* store_file_name = "store.json";

// The key's value, or `fallback` when the key is absent (a stored null is a value).
std::expected<util::Json, std::string> store_get(shell::App& app, const std::string& key, util::Json fallback);

// Sets the key and saves the file at once. When the save fails the value stays
// set in memory and the error is returned.
std::expected<void, std::string> store_set(shell::App& app, const std::string& key, util::Json value);

}  // namespace kestro::core
