#include "shell/facilities/user_folders.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <vector>

#include "shell/facilities/path_scope.hpp"
#include "util/file_io.hpp"

namespace kestro::shell::facilities {
namespace fs = std::filesystem;

std::optional<fs::path> UserFolders::find(std::string_view variable) const {
  auto it = by_variable.find(variable);
  if (it == by_variable.end()) return std::nullopt;
  return it->second;
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The shell-quoted value of one line: "..." with backslash escapes.
std::optional<std::string> unquote(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::nullopt;
  v = v.substr(1, v.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out.push_back(v[i]);
  }
  return out;
}

std::vector<fs::path> parts_of(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p.lexically_normal())
    if (!part.empty()) out.push_back(part);
  return out;
}

// Whether `folder` is `inner` or one of the folders that hold it.
bool holds(const fs::path& folder, const fs::path& inner) {
  auto outer = parts_of(folder), within = parts_of(inner);
  return outer.size() <= within.size() && std::equal(outer.begin(), outer.end(), within.begin());
}

bool has_dot_segment(const fs::path& p) {
  for (const auto& part : p)
    if (part == "." || part == "..") return true;
  return false;
}

// Whether a folder below `home` on the way to `inner` (or `inner` itself) is hidden.
bool hidden_below(const fs::path& home, const fs::path& inner) {
  if (!holds(home, inner)) return false;
  const auto within = parts_of(inner);
  return std::any_of(within.begin() + static_cast<std::ptrdiff_t>(parts_of(home).size()), within.end(),
                     [](const fs::path& part) { return part.native().starts_with('.'); });
}

// What lies in these describes the running system (another process's
// environment, the machine's identity, devices) or holds a session's login
// secrets and sockets (registry credentials, the keyring's and gpg-agent's
// sockets in /run/user/<uid>), never a user's file; a folder above one holds
// it too. Removable media are mounted beside the sessions' folders, in
// /run/media, and stay documents.
bool in_or_above_system_folders(const fs::path& p) {
  return std::ranges::any_of(std::array{"/proc", "/sys", "/dev", "/run/user"},
                             [&](const char* k) { return holds(k, p) || holds(p, k); });
}

// The folder a user-dirs entry names, as the scope will admit it; nothing
// when it is the home folder or one above it, a hidden folder below the home
// folder or one in or above the system's folders, under either's name or
// where it really lies: "$DOWNLOAD/**" must never widen to the whole home or
// "/", nor reach the keys in ~/.ssh, /proc/<pid>/environ or the session's
// registry credentials. The file is written by any program of the user's,
// so a hidden folder it names earns nothing.
std::optional<fs::path> usable_entry(const fs::path& entry, const fs::path& home) {
  const fs::path real = canonicalise(entry).path;
  const fs::path real_home = canonicalise(home).path;
  for (const auto& e : {entry, real}) {
    if (in_or_above_system_folders(e)) return std::nullopt;
    for (const auto& h : {home, real_home})
      if (holds(e, h) || hidden_below(h, e)) return std::nullopt;
  }
  // Named with "." or "..", it is answered where it lies, so the pages weigh
  // paths against the folder the scope admits rather than a guess.
  return has_dot_segment(entry) ? real : entry;
}

}  // namespace

std::map<std::string, fs::path> parse_user_dirs(std::string_view text, const fs::path& home) {
  std::map<std::string, fs::path> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(trim(line.substr(0, eq)));
    auto value = unquote(trim(line.substr(eq + 1)));
    if (!value) continue;
    if (value->starts_with("$HOME")) {
      std::string_view rest = std::string_view(*value).substr(5);
      if (!rest.empty() && rest.front() != '/') continue;  // "$HOMEX" names another variable
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      out[name] = rest.empty() ? home : home / rest;
    } else if (!value->empty() && value->front() == '/') {
      out[name] = fs::path(*value);
    }
  }
  return out;
}

UserFolders UserFolders::resolve(const Paths& paths, const fs::path& config_home) {
  std::map<std::string, fs::path> named;
  if (auto text = util::read_file(config_home / "user-dirs.dirs")) named = parse_user_dirs(*text, paths.home);
  UserFolders f;
  f.by_variable["HOME"] = paths.home;
  f.by_variable["TEMP"] = paths.temp;
  f.by_variable["APPLOCALDATA"] = paths.app_local_data;
  // The usual folder is held to the same rule: a "Downloads" that is a link
  // to the home folder leaves the variable unknown, and its globs admit nothing.
  auto pick = [&](const char* variable, const char* xdg_name, const char* usual) {
    std::optional<fs::path> folder;
    if (auto it = named.find(xdg_name); it != named.end()) folder = usable_entry(it->second, paths.home);
    if (!folder) folder = usable_entry(paths.home / usual, paths.home);
    if (folder) f.by_variable[variable] = *folder;
  };
  pick("DOCUMENT", "XDG_DOCUMENTS_DIR", "Documents");
  pick("DOWNLOAD", "XDG_DOWNLOAD_DIR", "Downloads");
  pick("DESKTOP", "XDG_DESKTOP_DIR", "Desktop");
  pick("PICTURE", "XDG_PICTURES_DIR", "Pictures");
  return f;
}

UserFolders UserFolders::resolve(const Paths& paths) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return resolve(paths, fs::path(xdg));
  return resolve(paths, paths.home / ".config");
}

}  // namespace kestro::shell::facilities
