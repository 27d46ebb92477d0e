/*
 * Builds the lists of variable changes for the service's runs and turns such a list into a child's
 * environment. Two base lists, one against interactive prompts and one against proxies, are joined
 * or filtered into one list per kind of run. A caller passes the result to child_environment,
 * which applies it entry by entry to a default-constructed environment.
 */
#include "zoduz/service_environment.hpp"

#include "shell/origins.hpp"

namespace kestro::zoduz {
namespace {

constexpr const char* development_ui_origin = "http://localhost:1420";

EnvChange set(std::string name, std::string value) { return {std::move(name), std::move(value)}; }

}  // namespace

std::vector<EnvChange> non_interactive_changes() {
  return {set("TERM", "dumb"), set("NO_INTERACTIVE", "1"), set("NON_INTERACTIVE", "1"), set("CI", "true"),
          set("FORCE_COLOR", "0")};
}

std::vector<EnvChange> proxy_changes() {
  return {set("HTTP_PROXY", ""), set("HTTPS_PROXY", ""), set("ALL_PROXY", ""), set("NO_PROXY", "*"),
          set("http_proxy", ""), set("https_proxy", ""), set("all_proxy", ""), set("no_proxy", "*")};
}

std::vector<EnvChange> init_run_changes() {
  auto changes = non_interactive_changes();
  for (auto& c : proxy_changes()) changes.push_back(std::move(c));
  return changes;
}

// Filtering by name leaves ten changes: four of the five non-interactive ones and the six proxy
// variables with the empty text.
std::vector<EnvChange> env_set_run_changes() {
  std::vector<EnvChange> changes;
  for (auto& c : non_interactive_changes())
    if (c.name != "NON_INTERACTIVE") changes.push_back(std::move(c));
  for (auto& c : proxy_changes())
    if (c.name != "NO_PROXY" && c.name != "no_proxy") changes.push_back(std::move(c));
  return changes;
}

std::vector<EnvChange> app_run_changes() {
  std::vector<EnvChange> changes{set("ZODUZ_CORS_ORIGINS", cors_origins_text())};
  for (auto& c : proxy_changes()) changes.push_back(std::move(c));
  return changes;
}

std::string cors_origins_text() {
  std::string text = development_ui_origin;
  for (auto origin : shell::own_origins) {
    // The comma goes before each further origin, so the text never ends in one.
    text += ',';
    text += origin;
  }
  return text;
}

platform::Environment child_environment(const std::vector<EnvChange>& changes) {
  platform::Environment env;
  for (const auto& c : changes) {
    // Tests for presence, not for text: HTTP_PROXY with "" is still set, and only a value of none
    // removes the variable.
    if (c.value)
      env.set(c.name, *c.value);
    else
      env.remove(c.name);
  }
  return env;
}

}  // namespace kestro::zoduz
