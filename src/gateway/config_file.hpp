// The one load–edit–save cycle of the gateway's configuration file, for the
// user copy and the template copy alike.
//
// Every edit holds `ConfigEditLock` from its load to its save: the pages fire
// several editors at once (the background page applies the DingTalk and
// Feishu credentials together), and two unguarded read-edit-write cycles would
// silently drop one of the edits. Saves go through the atomic writer, so a
// crash mid-write leaves the old file, never a torn one.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>

#include "util/json.hpp"

namespace kestro::gateway {

using util::Json;

// The two sets of error texts: "配置文件..." (plain) and "用户配置文件..." (user).
enum class ConfigWording { plain, user };

// Process-wide; re-entrant, so an edit of the user copy may go on to sync the
// template copy while still holding it.
class ConfigEditLock {
 public:
  ConfigEditLock();

 private:
  std::unique_lock<std::recursive_mutex> lock_;
};

// The whole file as UTF-8 text; the error is the system's (or the UTF-8 check's) description.
std::expected<std::string, std::string> read_config_text(const std::filesystem::path& path);

// One standard JSON value, read as the bridge reads this file (one reader,
// one set of texts for it); the error is the reader's message with its line
// and column. Nesting past the readers' shared limit is refused, so the edits
// never write back a document that would overflow the stack.
std::expected<Json, std::string> parse_config_text(std::string_view text);

std::expected<Json, std::string> load_dezavavi_config(const std::filesystem::path& path, ConfigWording wording);

// Writes `value` as the whole file in the pretty form. Callers hold ConfigEditLock.
std::expected<void, std::string> save_dezavavi_config(const std::filesystem::path& path, const Json& value,
                                                      ConfigWording wording);

// The pretty form: two-space indentation, members sorted by key at every
// level, minimal string escaping, no line break at the end.
std::expected<std::string, std::string> pretty_config_text(const Json& value);

std::expected<std::string, std::string> map_serialize_json_error(std::expected<std::string, std::string> rendered);
std::expected<void, std::string> map_write_config_error(std::expected<void, std::string> written);
std::expected<void, std::string> map_write_user_config_error(std::expected<void, std::string> written);

}  // namespace kestro::gateway
