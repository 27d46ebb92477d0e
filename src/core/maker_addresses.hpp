// The maker's servers as the application reaches them. A stand-in (the
// tests, the local demo stack) can take their place through the environment;
// only these addresses can be redirected that way.
#pragma once

#include <string>

namespace kestro::core {

// Points the application at a stand-in for the maker's download server.
inline constexpr const char* download_base_env = "KESTRO_DOWNLOAD_BASE";

// Scheme and host without a trailing '/': KESTRO_DOWNLOAD_BASE when set and
// not empty, else the address fixed at build time.
std::string maker_download_base();

}  // namespace kestro::core
