/*
 * Reads and edits credentials at fixed places in the user's configuration document. Each setter
 * hands a lambda to edit_user_copy, which locks, loads, runs the lambda on the parsed tree and
 * saves. The lambdas walk down with member, which never inserts, so the parent objects must
 * already exist and just the last fields are created or overwritten.
 */
#include "gateway/credentials.hpp"

#include <utility>

#include "gateway/config_file.hpp"
#include "gateway/config_paths.hpp"
#include "gateway/json_paths.hpp"

namespace kestro::gateway {
namespace {

// The cycle every credential setter runs: all checks happen before the one
// save, so a refused edit leaves the file byte for byte as it was.
template <class EditFn>
std::expected<void, std::string> edit_user_copy(ConfigWording wording, EditFn&& edit) {
  auto path = dezavavi_config_path();
  if (!path) return std::unexpected(path.error());
  // The destructor lets go on every return below, so an early error does not keep the other
  // setters waiting.
  ConfigEditLock lock;
  auto root = load_dezavavi_config(*path, wording);
  if (!root) return std::unexpected(root.error());
  // An error from the lambda ends the cycle here, and whatever it changed in root is dropped with
  // this local tree.
  if (auto edited = edit(*root); !edited) return edited;
  return save_dezavavi_config(*path, *root, wording);
}

}  // namespace

std::expected<std::string, std::string> set_api_key(const std::string& api_key) {
  auto done = edit_user_copy(ConfigWording::plain, [&](Json& root) -> std::expected<void, std::string> {
    Json* models = member(root, "models");
    if (!models) return std::unexpected(std::string("未找到 models 配置"));
    Json* providers = member(*models, "providers");
    if (!providers) return std::unexpected(std::string("未找到 providers 配置"));
    Json* kestro = member(*providers, "kestro");
    if (!kestro) return std::unexpected(std::string("未找到 kestro 提供者配置"));
    // member proves only that the key exists. With "kestro": null, operator[] would quietly turn
    // the null into an object, and with a string it would throw, so both are refused first.
    if (!kestro->is_object()) return std::unexpected(std::string("kestro 配置不是对象"));
    (*kestro)["apiKey"] = api_key;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return std::string("API Key 更新成功");
}

std::expected<std::string, std::string> get_api_key() {
  auto path = dezavavi_config_path();
  if (!path) return std::unexpected(path.error());
  // No ConfigEditLock is taken: nothing is written back, and with atomic saves a read during an
  // edit sees either the old document or the new one.
  auto root = load_dezavavi_config(*path, ConfigWording::plain);
  if (!root) return std::unexpected(root.error());
  // std::as_const selects the read-only lookup. With {"models":{}} the walk stops at providers,
  // key is null and the answer is an empty text, whereas a file that cannot be loaded has already
  // returned an error above.
  const Json* key = member_at(std::as_const(*root), {"models", "providers", "kestro", "apiKey"});
  return key && key->is_string() ? key->get<std::string>() : std::string();
}

std::expected<std::string, std::string> set_dingtalk_config(const std::string& client_id,
                                                            const std::string& client_secret) {
  auto done = edit_user_copy(ConfigWording::user, [&](Json& root) -> std::expected<void, std::string> {
    Json* channels = member(root, "channels");
    if (!channels) return std::unexpected(std::string("未找到 channels 配置"));
    Json* connector = member(*channels, "dingtalk-connector");
    if (!connector) return std::unexpected(std::string("未找到 dingtalk-connector 配置"));
    // Both fields are assigned after this last check and go out in one save, so the id and the
    // secret change together or not at all.
    if (!connector->is_object()) return std::unexpected(std::string("dingtalk-connector 配置不是对象"));
    (*connector)["clientId"] = client_id;
    (*connector)["clientSecret"] = client_secret;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return std::string("成功更新钉钉配置：clientId 和 clientSecret 已写入用户配置文件");
}

std::expected<std::string, std::string> set_feishu_config(const std::string& app_id, const std::string& app_secret) {
  auto done = edit_user_copy(ConfigWording::user, [&](Json& root) -> std::expected<void, std::string> {
    Json* channels = member(root, "channels");
    if (!channels) return std::unexpected(std::string("未找到 channels 配置"));
    Json* feishu = member(*channels, "feishu");
    if (!feishu) return std::unexpected(std::string("未找到 feishu 配置"));
    Json* accounts = member(*feishu, "accounts");
    if (!accounts) return std::unexpected(std::string("未找到 feishu.accounts 配置"));
    // Only the entry named "default" is edited; this lambda leaves other entries under accounts
    // alone.
    Json* account = member(*accounts, "default");
    if (!account) return std::unexpected(std::string("未找到 feishu.accounts.default 配置"));
    if (!account->is_object()) return std::unexpected(std::string("default 账户配置不是对象"));
    (*account)["appId"] = app_id;
    (*account)["appSecret"] = app_secret;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return std::string("成功更新飞书配置：appId 和 appSecret 已写入用户配置文件");
}

}  // namespace kestro::gateway
