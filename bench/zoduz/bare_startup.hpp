// The start-up's steps done the way a short script would do them, as the
// reference of the start-up benchmark: curl fetches the archive, bsdtar
// unpacks it, the service's init and its four "env set" runs go one after
// the other, "app" starts, and GET / is polled until it answers 200. No
// progress, no log relay, no checks beyond each command's exit code.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.hpp"

namespace kestro::bench {

struct BareStartup {
  std::filesystem::path local_data;  // the archive and the version folder go here
  std::string archive_url;
  std::string version;
  std::uint16_t port = 0;
  std::chrono::milliseconds probe_pause{10};
  std::chrono::seconds guard{60};
};

// Leaves the running service in `service` (also after a failed poll), for
// the caller to end.
std::expected<void, std::string> run_bare_startup(const BareStartup& plan, std::optional<platform::Child>& service);

}  // namespace kestro::bench
