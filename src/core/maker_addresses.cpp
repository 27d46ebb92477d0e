/*
 * Builds the server addresses that the application and its pages use from build-time constants,
 * letting two environment variables replace the download base and the cloud base. Both bases pass
 * through one helper that removes trailing slashes, so a path beginning with '/' can be appended
 * directly. The variables are read again on every call, and nothing is cached here.
 */
#include "core/maker_addresses.hpp"

#include "build_settings.hpp"
#include "platform/user_dirs.hpp"
#include "util/json.hpp"

namespace kestro::core {

namespace {
constexpr std::string_view cloud_path_prefix = "/kestro-agi";
constexpr std::string_view chat_api_path = "/chatApi/v1";

std::string overridable(std::string base, const char* env_name) {
  if (auto v = platform::env(env_name); v && !v->empty()) base = *v;
  while (base.ends_with('/')) base.pop_back();
  return base;
}
}  // namespace

std::string maker_download_base() {
  return overridable(std::string(build::download_base), download_base_env);
}

std::string on_download_base(std::string_view built_address) {
  if (auto v = platform::env(download_base_env); !v || v->empty()) return std::string(built_address);
  // What follows the scheme's "//" and the host (with its port).
  std::string_view path;
  if (auto authority = built_address.find("://"); authority != std::string_view::npos) {
    auto end = built_address.find_first_of("/?#", authority + 3);
    if (end != std::string_view::npos) path = built_address.substr(end);
  }
  return maker_download_base() + std::string(path);
}

std::string maker_cloud_base() {
  return overridable("https://" + std::string(build::cloud_api_host), cloud_base_env);
}

std::string pages_cloud_base() { return maker_cloud_base() + std::string(cloud_path_prefix); }

std::string page_settings_json() {
  const std::string cloud = pages_cloud_base();
  // Built from the fixed test host, so KESTRO_CLOUD_BASE moves cloudBase and chatApiBase but not
  // testChatApiBase.
  const std::string test_cloud = "https://" + std::string(build::cloud_test_api_host) + std::string(cloud_path_prefix);
  util::Json settings = {
      {"cloudBase", cloud},
      {"chatApiBase", cloud + std::string(chat_api_path)},
      {"testChatApiBase", test_cloud + std::string(chat_api_path)},
      {"signingKey", std::string(build::cloud_signing_key)},
      {"codingEndpoint", std::string(build::coding_endpoint)},
      {"siteBase", std::string(build::site_base)},
      {"guides",
       {{"dingtalk", std::string(build::guide_dingtalk)},
        {"feishu", std::string(build::guide_feishu)},
        {"siri", std::string(build::guide_siri)}}},
      {"modelIconBase", std::string(build::model_icon_base)},
  };
  return util::to_json_text(settings);
}

}  // namespace kestro::core
