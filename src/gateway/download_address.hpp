// The maker's download server (skill archives, the safety-rules sample).
#pragma once

#include <string>
#include <string_view>

#include "core/maker_addresses.hpp"

namespace kestro::gateway {

// The maker's download server and its stand-in override are shared with the
// agent service start-up, so both always ask the same server.
using core::download_base_env;
using core::maker_download_base;

// <base>/kestro/skills/<id>.zip
std::string default_skill_archive_url(std::string_view skill_id);

}  // namespace kestro::gateway
