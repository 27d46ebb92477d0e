/*
 * Edits the skills section of a JSON configuration that exists as a user copy and a template copy.
 * An edit takes the ConfigEditLock, loads a document, changes it in memory and saves it. Once the
 * user copy is saved, that same in-memory document goes to the template sync, which merges a few
 * parts of it. The lock is taken again inside nested calls, so it has to allow re-entry on one
 * thread. Looking up a stored key changes nothing and takes no lock.
 */
#include "gateway/skill_entries.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "gateway/config_file.hpp"
#include "gateway/config_paths.hpp"
#include "gateway/json_paths.hpp"
#include "util/try.hpp"

namespace kestro::gateway {
namespace {

using Error = std::unexpected<std::string>;

Json npm_install() { return Json{{"nodeManager", "npm"}}; }

}  // namespace

std::expected<void, std::string> enable_skill_in_config(const std::filesystem::path& file, const std::string& skill_id,
                                                        shell::App& app) {
  // Held from before the load until after the save and the sync; if it were released in between,
  // this older document could overwrite an edit saved meanwhile.
  ConfigEditLock lock;
  KESTRO_TRY(root, load_dezavavi_config(file, ConfigWording::plain));
  if (!root.is_object()) return Error(std::string("配置不是对象"));
  Json* skills = member(root, "skills");
  if (!skills) {
    root["skills"] = Json{{"install", npm_install()}, {"entries", Json{{skill_id, Json{{"enabled", true}}}}}};
  } else {
    if (!skills->is_object()) return Error(std::string("skills 配置不是对象"));
    if (!member(*skills, "install")) (*skills)["install"] = npm_install();
    if (!member(*skills, "entries")) (*skills)["entries"] = Json::object();
    Json& entries = (*skills)["entries"];
    if (entries.is_object()) {
      // Keep the entry's other members: replacing it would throw away the
      // API key the user saved for this skill.
      Json* entry = member(entries, skill_id);
      // An entry that is missing and one that is not an object both take the else branch and
      // become {"enabled": true}.
      if (entry && entry->is_object()) (*entry)["enabled"] = true;
      else entries[skill_id] = Json{{"enabled", true}};
    }
  }
  // A failed save returns here, so the template never receives a change that the user copy lacks.
  KESTRO_TRY_VOID(save_dezavavi_config(file, root, ConfigWording::plain));

  // The paths are compared as spelled, not as files on disk. An edit of the template copy itself,
  // or a user path that cannot be determined, skips the sync.
  if (auto user = dezavavi_config_path(); user && *user == file) sync_template_config(root, app);
  return {};
}

std::expected<void, std::string> enable_skill_in_configs(const std::string& skill_id,
                                                         const std::filesystem::path& workspace, shell::App& app) {
  KESTRO_TRY(template_path, template_config_path(app));
  ConfigEditLock lock;
  if (path_exists(template_path))
    if (auto done = enable_skill_in_config(template_path, skill_id, app); !done)
      return Error("更新应用配置文件失败: " + done.error());
  // The template is already saved at this point, and a failure from here on does not undo that
  // edit.
  KESTRO_TRY(user_path, dezavavi_config_path());
  if (path_exists(user_path))
    if (auto done = enable_skill_in_config(user_path, skill_id, app); !done)
      return Error("更新用户配置文件失败: " + done.error());
  std::fputs(("技能 " + skill_id + " 已启用，工作空间: " + workspace.string() + "\n").c_str(), stdout);
  std::fflush(stdout);
  return {};
}

void sync_template_config(const Json& user, shell::App& app) {
  auto path = template_config_path(app);
  if (!path) return;
  ConfigEditLock lock;
  auto loaded = load_dezavavi_config(*path, ConfigWording::plain);
  if (!loaded) return;
  Json& doc = *loaded;

  // The key is copied only into a provider object the template already has; a user copy without a
  // key leaves the template's own key alone.
  if (const Json* key = member_at(user, {"models", "providers", "kestro", "apiKey"}))
    if (Json* kestro = member_at(doc, {"models", "providers", "kestro"}); kestro && kestro->is_object())
      (*kestro)["apiKey"] = *key;

  if (const Json* user_entries = member_at(user, {"skills", "entries"})) {
    Json* skills = member(doc, "skills");
    if (!skills) {
      // The user's skills member exists here, because its entries were just found below it. The
      // whole section is copied, install included.
      if (doc.is_object()) doc["skills"] = *member(user, "skills");
    } else if (Json* entries = member(*skills, "entries"); !entries) {
      if (skills->is_object()) (*skills)["entries"] = *user_entries;
    } else if (entries->is_object() && user_entries->is_object()) {
      // Merges by id, replacing whole entries: with a and b in the template and only a in the user
      // copy, a becomes the user's version and b stays.
      for (auto it = user_entries->begin(); it != user_entries->end(); ++it) (*entries)[it.key()] = it.value();
    }
  }

  const Json* user_paths = member_at(user, {"plugins", "load", "paths"});
  Json* paths = member_at(doc, {"plugins", "load", "paths"});
  if (user_paths && paths && user_paths->is_array() && paths->is_array()) {
    for (const auto& p : *user_paths) {
      if (!p.is_string()) continue;
      // Adds only what is missing, at the end: template ["/a"] and user ["/b", "/a"] give ["/a",
      // "/b"].
      if (std::find(paths->begin(), paths->end(), p) == paths->end()) paths->push_back(p);
    }
  }

  (void)save_dezavavi_config(*path, doc, ConfigWording::plain);
}

std::expected<std::string, std::string> set_skill_api_key(const std::string& skill_id, const std::string& api_key,
                                                          shell::App& app) {
  KESTRO_TRY(path, dezavavi_config_path());
  ConfigEditLock lock;
  KESTRO_TRY(root, load_dezavavi_config(path, ConfigWording::plain));
  if (!root.is_object()) return Error(std::string("配置不是对象"));
  Json* skills = member(root, "skills");
  if (!skills) {
    root["skills"] = Json{{"install", npm_install()},
                          {"entries", Json{{skill_id, Json{{"enabled", false}, {"apiKey", api_key}}}}}};
  } else {
    if (!skills->is_object()) return Error(std::string("skills 配置不是对象"));
    if (!member(*skills, "entries")) (*skills)["entries"] = Json::object();
    Json& entries = (*skills)["entries"];
    if (entries.is_object()) {
      Json* entry = member(entries, skill_id);
      // An existing object keeps its enabled flag. A new entry starts disabled, so saving a key
      // does not switch the skill on.
      if (entry && entry->is_object()) (*entry)["apiKey"] = api_key;
      else if (entry) *entry = Json{{"enabled", true}, {"apiKey", api_key}};
      else entries[skill_id] = Json{{"enabled", false}, {"apiKey", api_key}};
    }
  }
  KESTRO_TRY_VOID(save_dezavavi_config(path, root, ConfigWording::plain));
  sync_template_config(root, app);
  return std::string("API Key 保存成功");
}

std::expected<std::optional<std::string>, std::string> get_skill_api_key(const std::string& skill_id) {
  KESTRO_TRY(path, dezavavi_config_path());
  if (!path_exists(path)) return std::optional<std::string>{};
  auto text = read_config_text(path);
  if (!text) return Error("读取配置文件失败: " + text.error());
  auto root = parse_config_text(*text);
  if (!root) return Error("解析 JSON 失败: " + root.error());
  const Json* entries = member_at(std::as_const(*root), {"skills", "entries"});
  if (!entries || !entries->is_object()) return std::optional<std::string>{};
  const Json* key = member_at(*entries, {std::string_view(skill_id), "apiKey"});
  // A missing level or a value that is not a string means no key, while an unreadable or
  // unparsable file is an error. A stored empty string is still returned as a key.
  if (!key || !key->is_string()) return std::optional<std::string>{};
  return std::optional<std::string>{key->get<std::string>()};
}

}  // namespace kestro::gateway
