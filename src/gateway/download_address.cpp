#include "gateway/download_address.hpp"

#include "build_settings.hpp"
#include "platform/user_dirs.hpp"

namespace kestro::gateway {

std::string maker_download_base() {
  std::string base(build::download_base);
  if (auto v = platform::env(download_base_env); v && !v->empty()) base = *v;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::string default_skill_archive_url(std::string_view skill_id) {
  return maker_download_base() + "/kestro/skills/" + std::string(skill_id) + ".zip";
}

}  // namespace kestro::gateway
