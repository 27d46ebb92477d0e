/*
 * Decides whether a page may call a command and gathers the scopes the call receives.
 * make_access_check returns a function that runs check_command_access to pick the grants that fit
 * the caller, then granted_scopes to merge what those grants name. An entry fits when its context
 * matches the page and one of its globs matches the webview or window label; denials and grants
 * are tested by the same rule. No result means refusal, whereas empty scopes still mean a granted
 * call.
 */
#include "context/access_check.hpp"

#include <algorithm>

#include "shell/origins.hpp"

namespace kestro::context {
namespace {

// An empty glob list matches no label, so an entry with both lists empty admits nobody.
bool any_glob(const std::vector<LabelGlob>& globs, std::string_view label) {
  return std::any_of(globs.begin(), globs.end(), [&](const LabelGlob& g) { return g.matches(label); });
}

struct Caller {
  std::string_view window_label;
  std::string_view webview_label;
  bool local;
  std::optional<UrlParts> address;  // remote pages only
};

bool admits(const GrantEntry& entry, const Caller& caller) {
  bool context_ok = std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, LocalContext>)
          return caller.local;
        else
          return !caller.local && caller.address && c.pattern.matches(*caller.address);
      },
      entry.context);
  return context_ok &&
         (any_glob(entry.webview_globs, caller.webview_label) || any_glob(entry.window_globs, caller.window_label));
}

// "plugin:fs|read_file" → "fs"
std::string_view facility_of(std::string_view key) {
  constexpr std::string_view prefix = "plugin:";
  if (!key.starts_with(prefix)) return {};
  key.remove_prefix(prefix.size());
  return key.substr(0, key.find('|'));
}

}  // namespace

bool is_local_origin(std::string_view origin_or_url) {
  std::string_view own = shell::scheme_origin;
  if (!origin_or_url.starts_with(own)) return false;
  std::string_view rest = origin_or_url.substr(own.size());
  // The origin must end here: with origin X, "X/home" and "X?a" are ours, but "X.example" and
  // "X:81" only share its first characters.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::optional<std::vector<const GrantEntry*>> check_command_access(const PermissionTable& table, std::string_view key,
                                                                   std::string_view window_label,
                                                                   std::string_view webview_label,
                                                                   std::string_view origin_or_url) {
  Caller caller{window_label, webview_label, is_local_origin(origin_or_url), std::nullopt};
  if (!caller.local) caller.address = parse_url(origin_or_url);

  const std::string k(key);
  // Denials are weighed first, so one that fits the caller refuses the call whatever the allowed
  // list holds.
  if (auto denied = table.denied_commands.find(k); denied != table.denied_commands.end())
    for (const GrantEntry& entry : denied->second)
      if (admits(entry, caller)) return std::nullopt;

  auto allowed = table.allowed_commands.find(k);
  if (allowed == table.allowed_commands.end()) return std::nullopt;
  // These point into the table, which must stay alive and unchanged while they are used.
  std::vector<const GrantEntry*> selected;
  for (const GrantEntry& entry : allowed->second)
    if (admits(entry, caller)) selected.push_back(&entry);
  if (selected.empty()) return std::nullopt;
  return selected;
}

shell::GrantedScopes granted_scopes(const PermissionTable& table, std::string_view key,
                                    const std::vector<const GrantEntry*>& selected) {
  shell::GrantedScopes out;
  std::vector<std::uint64_t> seen;
  for (const GrantEntry* entry : selected) {
    // Entries may share a scope: ids 4, none, 4, 2 add scope 4 and then scope 2, each once.
    if (!entry->scope_id || std::find(seen.begin(), seen.end(), *entry->scope_id) != seen.end()) continue;
    seen.push_back(*entry->scope_id);
    auto scope = table.command_scopes.find(*entry->scope_id);
    if (scope == table.command_scopes.end()) continue;
    auto& [allow, deny] = scope->second;
    out.command.allow.insert(out.command.allow.end(), allow.begin(), allow.end());
    out.command.deny.insert(out.command.deny.end(), deny.begin(), deny.end());
  }
  if (auto global = table.global_scopes.find(std::string(facility_of(key))); global != table.global_scopes.end())
    out.global = global->second;
  return out;
}

shell::AccessCheck make_access_check(std::shared_ptr<const PermissionTable> table) {
  // The closure shares ownership of the table, so the pointers in selected stay valid through the
  // call.
  return [table = std::move(table)](const std::string& key, const std::string& label,
                                    const std::string& origin) -> std::optional<shell::GrantedScopes> {
    auto selected = check_command_access(*table, key, label, label, origin);
    if (!selected) return std::nullopt;
    return granted_scopes(*table, key, *selected);
  };
}

}  // namespace kestro::context
