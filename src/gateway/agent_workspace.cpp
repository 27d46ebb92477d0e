/*
 * Finds the agent workspace folder by reading the gateway's JSON configuration and trying two keys
 * before falling back to a default folder. A missing, unreadable or unparsable file is an error
 * with its own message; the default applies only once the file has been parsed.
 */
#include "gateway/agent_workspace.hpp"

#include "gateway/config_file.hpp"
#include "gateway/config_paths.hpp"
#include "gateway/json_paths.hpp"
#include "gateway/trailing_commas.hpp"

namespace kestro::gateway {
namespace {

// A value of another type gives null just as an absent one does, so a number under
// agents.workspace falls through to the next choice.
const Json* string_at(const Json& root, std::initializer_list<std::string_view> keys) {
  const Json* at = member_at(root, keys);
  return at && at->is_string() ? at : nullptr;
}

}  // namespace

std::expected<std::filesystem::path, std::string> read_agent_workspace() {
  auto gateway = dezavavi_dir();
  if (!gateway) return std::unexpected(gateway.error());
  const auto path = *gateway / "dezavavi.json";
  if (!path_exists(path)) return std::unexpected("配置文件不存在: " + path.string());
  auto text = read_config_text(path);
  if (!text) return std::unexpected("读取配置文件失败: " + text.error());
  // Trailing commas are removed first so that they do not make the parse fail.
  auto root = parse_config_text(strip_trailing_commas(*text));
  if (!root) return std::unexpected("解析 JSON 失败: " + root.error());

  if (const Json* w = string_at(*root, {"agents", "workspace"})) return std::filesystem::path(w->get<std::string>());
  if (const Json* w = string_at(*root, {"agents", "defaults", "workspace"}))
    return std::filesystem::path(w->get<std::string>());
  return *gateway / "workspace";
}

std::expected<std::string, std::string> get_dezavavi_workspace_command() {
  auto dir = read_agent_workspace();
  if (!dir) return std::unexpected(dir.error());
  return dir->string();
}

}  // namespace kestro::gateway
