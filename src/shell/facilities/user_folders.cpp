#include "shell/facilities/user_folders.hpp"

#include <cstdlib>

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
  auto pick = [&](const char* xdg_name, const char* fallback) {
    auto it = named.find(xdg_name);
    return it != named.end() ? it->second : paths.home / fallback;
  };
  UserFolders f;
  f.by_variable["HOME"] = paths.home;
  f.by_variable["TEMP"] = paths.temp;
  f.by_variable["APPLOCALDATA"] = paths.app_local_data;
  f.by_variable["DOCUMENT"] = pick("XDG_DOCUMENTS_DIR", "Documents");
  f.by_variable["DOWNLOAD"] = pick("XDG_DOWNLOAD_DIR", "Downloads");
  f.by_variable["DESKTOP"] = pick("XDG_DESKTOP_DIR", "Desktop");
  f.by_variable["PICTURE"] = pick("XDG_PICTURES_DIR", "Pictures");
  return f;
}

UserFolders UserFolders::resolve(const Paths& paths) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return resolve(paths, fs::path(xdg));
  return resolve(paths, paths.home / ".config");
}

}  // namespace kestro::shell::facilities
