// Running the reference tools (curl, bsdtar, the service's own commands) the
// way a user's shell would, and the file system chores around each round.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestro::bench {

// Runs `argv` to its end. Fails with the program's standard error (or the
// reason it could not start) when it does not exit with 0.
std::expected<void, std::string> run_tool(const std::vector<std::string>& argv,
                                          std::optional<std::string> input = std::nullopt);

// True when `name` is found in PATH.
bool tool_available(const std::string& name);

// fsync of every regular file at or below `path`: what our own writers do
// before they call a file done, so that a second reference row can show how
// much of a gap is durability rather than decoding or transfer.
std::expected<void, std::string> sync_files(const std::filesystem::path& path);

// The bytes of every regular file at or below `path`.
std::uint64_t bytes_below(const std::filesystem::path& path);

// Writes back what earlier rounds left dirty in the page cache, so that one
// round does not pay for the writes of another.
void settle_disk();

// An empty folder at `path` (whatever was there is removed).
void fresh_folder(const std::filesystem::path& path);

}  // namespace kestro::bench
