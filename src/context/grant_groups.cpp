// The two grant groups of the application, written the way they are
// declared: which facility commands each group grants, the few it grants
// more than once, and which grant carries which command scope. The resolved
// table (every key with its entries) is built from this at start-up.
#include <algorithm>
#include <array>
#include <string_view>

#include "context/command_scopes.hpp"
#include "context/permission_table.hpp"
#include "shell/origins.hpp"

namespace kestro::context {
namespace {

// One facility with the commands a group grants on it; resolve_group() joins each pair into a
// "facility|command" key. The views point at string literals, so they stay valid for the whole
// run.
struct FacilityKeys {
  std::string_view facility;
  std::vector<std::string_view> commands;
};

// A key the group grants `grants` times; each grant adds its own entries.
struct Repeat {
  std::string_view key;  // "facility|command"
  // The total, not the extra count: 2 yields two grants. A key without a Repeat gets one.
  int grants;
};

// The `grant`-th grant (from 1) of `key` within the group carries `scope`.
struct ScopedGrant {
  std::string_view key;
  // Must lie between 1 and the key's grant count, since the loop in resolve_group() never reaches
  // a number beyond it and the scope would attach to nothing.
  int grant;
  std::uint64_t scope;
};

// A group as declared, before resolution. What is granted comes from keys alone; repeats and
// scoped only refine keys already listed there, and resolve_group() rejects the group otherwise.
struct GrantGroup {
  std::string_view name;
  std::vector<std::string_view> window_globs;
  std::vector<FacilityKeys> keys;
  std::vector<Repeat> repeats;
  std::vector<ScopedGrant> scoped;
};

// Shared by both groups, so adding a command here grants it to all windows as well as to the app
// windows.
const std::vector<std::string_view> fs_commands{"exists",         "mkdir",
                                                "read_dir",       "read_file",
                                                "read_text_file", "read_text_file_lines",
                                                "read_text_file_lines_next", "scope-app-index",
                                                "scope-app-recursive"};
const std::vector<std::string_view> os_commands{"arch", "exe_extension", "family", "locale",
                                                "os_type", "platform", "version"};

GrantGroup all_windows() {
  // The "*" glob matches every label, the empty one included. The last three lists start empty and
  // are filled below.
  GrantGroup g{"capability-all-windows", {"*"}, {}, {}, {}};
  g.keys = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "shell_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"fs", fs_commands},
      {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"log", {"log"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"opener", {"open_path", "open_url", "reveal_item_in_dir"}},
      {"os", os_commands},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"store",
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
        "set", "values"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"create_webview", "create_webview_window", "get_all_webviews", "internal_toggle_devtools", "reparent",
        "set_webview_position", "set_webview_size", "webview_position", "webview_size"}},
      {"window",
       {"available_monitors", "center", "close", "current_monitor", "cursor_position", "get_all_windows", "hide",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize", "minimize",
        "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor",
        "set_always_on_top", "set_focus", "set_ignore_cursor_events", "set_position", "set_size", "show",
        "start_dragging", "start_resize_dragging", "theme", "title", "toggle_maximize", "unmaximize"}},
  };
  // Keys granted more than once: each grant adds its own entries, and a
  // later grant may carry a scope the first lacks.
  for (std::string_view key :
       {"event|emit", "event|listen", "fs|read_file", "http|fetch", "webview|get_all_webviews",
        "webview|internal_toggle_devtools", "webview|webview_position", "webview|webview_size",
        "window|available_monitors", "window|current_monitor", "window|cursor_position", "window|get_all_windows",
        "window|inner_position", "window|inner_size", "window|internal_toggle_maximize", "window|is_always_on_top",
        "window|is_closable", "window|is_decorated", "window|is_enabled", "window|is_focused",
        "window|is_fullscreen", "window|is_maximizable", "window|is_minimizable", "window|is_minimized",
        "window|is_resizable", "window|is_visible", "window|monitor_from_point", "window|outer_position",
        "window|outer_size", "window|primary_monitor", "window|scale_factor", "window|theme", "window|title"})
    g.repeats.push_back({key, 2});
  // Three grants in one group: with three contexts this key ends up with nine entries, alike but
  // for the context.
  g.repeats.push_back({"window|is_maximized", 3});
  // Grant 2 of fs|read_file and http|fetch exists only because both keys are in the repeat list
  // above; their first grant stays without a command scope. opener|open_path has a single grant,
  // which is the scoped one.
  g.scoped = {
      {"opener|open_path", 1, scope_open_paths},
      {"fs|read_file", 2, scope_all_windows_file_read},
      {"http|fetch", 2, scope_http_fetch},
  };
  return g;
}

GrantGroup app_windows() {
  GrantGroup g{"capability-app-windows", {"home_panel", "login_panel", "main"}, {}, {}, {}};
  g.keys = {
      {"autostart", {"disable", "enable", "is_enabled"}},
      {"fs", fs_commands},
      {"log", {"log"}},
      {"os", os_commands},
      {"updater", {"check", "download", "download_and_install", "install"}},
  };
  // Both keys also occur in all_windows(), so their entries from here are added behind those, not
  // in their place.
  g.repeats = {{"fs|read_file", 2}, {"fs|read_text_file", 2}};
  g.scoped = {
      {"fs|read_file", 2, scope_app_windows_file_read},
      {"fs|read_text_file", 2, scope_app_windows_text_read},
  };
  return g;
}

// Every grant is admitted for our own pages and for the two development
// origins, in this order.
std::expected<std::vector<ExecutionContext>, std::string> grant_contexts() {
  std::vector<ExecutionContext> contexts{LocalContext{}};
  for (std::string_view origin : shell::development_origins) {
    auto pattern = UrlPattern::compile(origin);
    // One origin that fails to compile stops the whole table from being built, rather than being
    // left out.
    if (!pattern) return std::unexpected(pattern.error());
    contexts.push_back(RemoteContext{std::move(*pattern)});
  }
  return contexts;
}

// Expands one group into allowed: every key times its grants times the contexts. Both checks run
// before the first write, so a rejected group adds nothing. For fs|read_file in the all-windows
// group and three contexts, grant 1 gives three entries without a scope and grant 2 three with
// scope 2; the app-windows group then appends six more, the last three with scope 4.
std::expected<void, std::string> resolve_group(const GrantGroup& group, const std::vector<ExecutionContext>& contexts,
                                               std::map<std::string, std::vector<GrantEntry>>& allowed) {
  // A command listed twice under keys would pass through the loop below twice, each time with its
  // full grant count; repetition belongs in repeats.
  std::vector<std::string> keys;
  for (const auto& f : group.keys)
    for (std::string_view c : f.commands) keys.push_back(std::string(f.facility) + "|" + std::string(c));

  auto in_group = [&](std::string_view key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };
  for (const auto& r : group.repeats)
    if (!in_group(r.key)) return std::unexpected(std::string(group.name) + " repeats a key it lacks: " + std::string(r.key));
  for (const auto& s : group.scoped)
    if (!in_group(s.key)) return std::unexpected(std::string(group.name) + " scopes a key it lacks: " + std::string(s.key));

  std::vector<LabelGlob> windows;
  for (std::string_view glob : group.window_globs) windows.emplace_back(std::string(glob));

  for (const std::string& key : keys) {
    int grants = 1;
    for (const auto& r : group.repeats)
      if (r.key == key) grants = r.grants;
    // operator[] creates the list on first use and finds the existing one when an earlier group
    // has granted the same key, which is what makes the groups add up.
    auto& entries = allowed["plugin:" + key];
    for (int grant = 1; grant <= grants; ++grant) {
      // Starts empty for each grant, so a scope given to one does not carry over to the next.
      std::optional<std::uint64_t> scope;
      for (const auto& s : group.scoped)
        if (s.key == key && s.grant == grant) scope = s.scope;
      for (const ExecutionContext& context : contexts) entries.push_back(GrantEntry{scope, windows, {}, context});
    }
  }
  return {};
}

}  // namespace

// Resolves both groups against the same contexts; an error from either step is passed on and the
// half-filled table dropped. denied_commands is not filled here and stays empty.
std::expected<PermissionTable, std::string> build_permission_table() {
  auto contexts = grant_contexts();
  if (!contexts) return std::unexpected(contexts.error());

  PermissionTable table;
  // Within a key, the all-windows grants come first.
  for (const GrantGroup& group : {all_windows(), app_windows()})
    if (auto ok = resolve_group(group, *contexts, table.allowed_commands); !ok) return std::unexpected(ok.error());
  // The scope ids that resolve_group() put in the entries are keys of this map, so a new scoped
  // grant also needs its list in command_scopes().
  table.command_scopes = command_scopes();
  table.global_scopes = global_scopes();
  table.app_permissions = false;
  return table;
}

}  // namespace kestro::context
