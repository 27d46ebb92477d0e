// Credentials kept in the user copy of the gateway configuration: the
// built-in provider's API key and the DingTalk and Feishu channel logins.
// These edits touch the user copy only; the template copy is left alone.
#pragma once

#include <expected>
#include <string>

namespace kestro::gateway {

// models.providers.kestro.apiKey; answers "API Key 更新成功".
std::expected<std::string, std::string> set_api_key(const std::string& api_key);

// The stored key, or the empty text when any level is missing or not a string.
std::expected<std::string, std::string> get_api_key();

// channels.dingtalk-connector.{clientId,clientSecret}.
std::expected<std::string, std::string> set_dingtalk_config(const std::string& client_id,
                                                            const std::string& client_secret);

// channels.feishu.accounts.default.{appId,appSecret}.
std::expected<std::string, std::string> set_feishu_config(const std::string& app_id, const std::string& app_secret);

}  // namespace kestro::gateway
