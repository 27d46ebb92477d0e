#include "core/maker_addresses.hpp"

#include "build_settings.hpp"
#include "platform/user_dirs.hpp"

namespace kestro::core {

std::string maker_download_base() {
  std::string base(build::download_base);
  if (auto v = platform::env(download_base_env); v && !v->empty()) base = *v;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

}  // namespace kestro::core
