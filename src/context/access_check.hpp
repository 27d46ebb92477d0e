// The permission check of every facility call a page makes: which grants of
// the table admit the calling window and page, and what they let it reach.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "context/permission_table.hpp"
#include "shell/facility.hpp"

namespace kestro::context {

// Our own pages: the custom-scheme origin and addresses below it.
bool is_local_origin(std::string_view origin_or_url);

// The entries of `key` that admit the caller, in table order; nothing when
// access is refused (a matching denial, no entry list, or no entry selected).
// Remote entries are weighed against the page's full address or origin.
std::optional<std::vector<const GrantEntry*>> check_command_access(const PermissionTable& table, std::string_view key,
                                                                   std::string_view window_label,
                                                                   std::string_view webview_label,
                                                                   std::string_view origin_or_url);

// What a granted call receives: the command scopes named by the selected
// entries (each scope once, in first-named order) and the global scope of
// the key's facility.
shell::GrantedScopes granted_scopes(const PermissionTable& table, std::string_view key,
                                    const std::vector<const GrantEntry*>& selected);

// The shell's check over `table`. The shell gives one label per call: our
// windows hold one web view each, labelled like the window.
shell::AccessCheck make_access_check(std::shared_ptr<const PermissionTable> table);

}  // namespace kestro::context
