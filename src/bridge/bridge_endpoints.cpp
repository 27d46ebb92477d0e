/*
 * Looks up the managed BridgeEndpoints on each call and returns a copy, else the defaults.
 */
#include "bridge/bridge_endpoints.hpp"

#include "shell/app.hpp"

namespace kestro::bridge {

BridgeEndpoints bridge_endpoints(shell::App& app) {
  if (auto custom = app.state<BridgeEndpoints>()) return *custom;
  return {};
}

}  // namespace kestro::bridge
