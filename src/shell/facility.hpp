// The shell's facilities as the pages reach them: "plugin:<facility>|<command>"
// keys, each checked against the permission table before its handler runs.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/command_args.hpp"
#include "shell/ipc.hpp"

namespace kestro::shell {

class App;

struct ScopeValues {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

// What a granted call may reach: the command scopes named by the matching
// grants, and the global scope of the facility.
struct GrantedScopes {
  ScopeValues command;
  ScopeValues global;
};

struct FacilityCall {
  App& app;
  std::string key;  // "plugin:fs|read_file"
  CommandArgs args;
  std::string label;
  std::string origin;
  GrantedScopes scopes;
  Responder responder;  // the handler answers through it, now or later
};

using FacilityHandler = std::function<void(FacilityCall&)>;

// Given the key, the calling window (and web view) label and the page origin:
// the scopes when access is granted, nothing when it is refused.
using AccessCheck =
    std::function<std::optional<GrantedScopes>(const std::string& key, const std::string& label, const std::string& origin)>;

class FacilityRegistry {
 public:
  void add(std::string key, FacilityHandler handler) { handlers_[std::move(key)] = std::move(handler); }
  const FacilityHandler* find(const std::string& key) const {
    auto it = handlers_.find(key);
    return it == handlers_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, FacilityHandler, std::less<>> handlers_;
};

}  // namespace kestro::shell
