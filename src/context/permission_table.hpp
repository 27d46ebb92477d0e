// Which shell facility commands the pages may call, from which windows and
// from which page origins, and the folders and URLs the scoped commands may
// reach. Resolved once from the two grant groups of the application; read
// only afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "context/label_glob.hpp"
#include "context/url_pattern.hpp"
#include "shell/facility.hpp"

namespace kestro::context {

// Pages of our own origin (the embedded assets).
struct LocalContext {};
// Pages of another origin whose address the pattern admits.
struct RemoteContext {
  UrlPattern pattern;
};
using ExecutionContext = std::variant<LocalContext, RemoteContext>;

struct GrantEntry {
  std::optional<std::uint64_t> scope_id;  // into PermissionTable::command_scopes
  std::vector<LabelGlob> window_globs;
  std::vector<LabelGlob> webview_globs;
  ExecutionContext context;
};

using shell::ScopeValues;

struct PermissionTable {
  std::map<std::string, std::vector<GrantEntry>> allowed_commands;  // "plugin:fs|read_file" → grants
  std::map<std::string, std::vector<GrantEntry>> denied_commands;
  std::map<std::uint64_t, ScopeValues> command_scopes;
  std::map<std::string, ScopeValues> global_scopes;  // by facility name
  bool app_permissions = false;  // the application's own commands are not in the table
};

// The table of this application, compiled from its grant groups.
std::expected<PermissionTable, std::string> build_permission_table();

}  // namespace kestro::context
