// The maker's servers as the application reaches them. A stand-in (the
// tests, the local demo stack) can take their place through the environment;
// only these addresses can be redirected that way.
#pragma once

#include <string>
#include <string_view>

namespace kestro::core {

// Points the application at a stand-in for the maker's download server.
inline constexpr const char* download_base_env = "KESTRO_DOWNLOAD_BASE";

// Points the pages at a stand-in for the maker's cloud API (scheme, host and
// port, e.g. "http://127.0.0.1:8123"); the pages add the path prefix.
inline constexpr const char* cloud_base_env = "KESTRO_CLOUD_BASE";

// Scheme and host without a trailing '/': KESTRO_DOWNLOAD_BASE when set and
// not empty, else the address fixed at build time.
std::string maker_download_base();

// An address fixed at build time on the maker's download server, as the
// application reaches it: with KESTRO_DOWNLOAD_BASE set and not empty, the
// same path (and query) under that base; else unchanged.
std::string on_download_base(std::string_view built_address);

// Scheme and host of the cloud API without a trailing '/': KESTRO_CLOUD_BASE
// when set and not empty, else "https://" + the host fixed at build time.
std::string maker_cloud_base();

// The cloud API base address of the pages: maker_cloud_base() + "/kestro-agi".
std::string pages_cloud_base();

// Everything the pages take from the build and from the overrides above, as
// the JSON object text that the shell hands them (window.__KESTRO__.settings).
std::string page_settings_json();

}  // namespace kestro::core
