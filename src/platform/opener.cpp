#include "platform/opener.hpp"

#include "platform/process.hpp"

namespace kestro::platform {

std::expected<void, std::string> open_with_system(const std::string& target, const std::string& opener) {
  SpawnOptions options;
  options.in = Stdio::null;
  options.detach = Detach::session;
  auto child = Child::spawn({opener, target}, std::move(options));
  if (!child) return std::unexpected(child.error());
  return {};  // the child is reaped in the background when it ends
}

}  // namespace kestro::platform
