#include "core/maker_addresses.hpp"

#include "build_settings.hpp"
#include "platform/user_dirs.hpp"

namespace kestro::core {

namespace {
std::string overridable(std::string base, const char* env_name) {
  if (auto v = platform::env(env_name); v && !v->empty()) base = *v;
  while (base.ends_with('/')) base.pop_back();
  return base;
}
}  // namespace

std::string maker_download_base() {
  return overridable(std::string(build::download_base), download_base_env);
}

std::string maker_cloud_base() {
  return overridable("https://" + std::string(build::cloud_api_host), cloud_base_env);
}

}  // namespace kestro::core
