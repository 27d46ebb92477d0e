// The environment of the agent service's child processes. Each run starts
// from ours and applies its changes in order: the `init` run gets the
// non-interactive variables and the proxy changes, the `env set` runs four
// of the non-interactive variables and the proxy removals without NO_PROXY,
// the `app` run its cross-origin list and the proxy changes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace kestro::zoduz {

struct EnvChange {
  std::string name;
  std::optional<std::string> value;  // none: the variable is removed
  bool operator==(const EnvChange&) const = default;
};

// TERM=dumb, NO_INTERACTIVE=1, NON_INTERACTIVE=1, CI=true, FORCE_COLOR=0.
std::vector<EnvChange> non_interactive_changes();
// The proxy variables in both cases present with the empty text (the service
// must not go through a proxy), NO_PROXY and no_proxy "*".
std::vector<EnvChange> proxy_changes();

std::vector<EnvChange> init_run_changes();
std::vector<EnvChange> env_set_run_changes();
std::vector<EnvChange> app_run_changes();

// "http://localhost:1420" (the development UI server), then our own origins,
// joined by ",".
std::string cors_origins_text();

platform::Environment child_environment(const std::vector<EnvChange>& changes);

}  // namespace kestro::zoduz
