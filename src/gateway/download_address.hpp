// The maker's download server (skill archives, the safety-rules sample).
#pragma once

#include <string>
#include <string_view>

namespace kestro::gateway {

// The environment variable that points the application at a stand-in for
// the maker's download server (tests, the local demo stack). It overrides
// this one address and nothing else.
inline constexpr const char* download_base_env = "KESTRO_DOWNLOAD_BASE";

// Scheme and host, no trailing '/': KESTRO_DOWNLOAD_BASE when set and not
// empty, else the address fixed at build time.
std::string maker_download_base();

// <base>/kestro/skills/<id>.zip
std::string default_skill_archive_url(std::string_view skill_id);

}  // namespace kestro::gateway
