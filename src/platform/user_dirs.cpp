#include "platform/user_dirs.hpp"

#include <unistd.h>

#include <cstdlib>

#include "platform/accounts.hpp"

namespace kestro::platform {
namespace fs = std::filesystem;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

namespace {

// A folder named by the environment counts only as an absolute path: a
// relative one would name another folder for every working folder.
std::optional<fs::path> absolute_from(const char* name) {
  if (auto v = env(name); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
  return std::nullopt;
}

std::optional<fs::path> account_home() {
  auto entry = account_entry(static_cast<std::uint32_t>(::getuid()));
  if (!entry || !entry->home.is_absolute()) return std::nullopt;
  return entry->home;
}

}  // namespace

std::optional<fs::path> user_profile_dir() {
  // USERPROFILE is taken as set: the pages' folder commands refuse a relative one by name.
  if (auto p = env("USERPROFILE"); p && !p->empty()) return fs::path(*p);
  return home_dir();
}

std::optional<fs::path> home_dir() {
  if (auto h = absolute_from("HOME")) return h;
  return account_home();
}

namespace {
fs::path xdg(const char* var, const char* below_home) {
  if (auto v = absolute_from(var)) return *v;
  return home_dir().value_or(temp_dir()) / below_home;
}
}  // namespace

fs::path xdg_data_home() { return xdg("XDG_DATA_HOME", ".local/share"); }
fs::path xdg_config_home() { return xdg("XDG_CONFIG_HOME", ".config"); }
fs::path xdg_cache_home() { return xdg("XDG_CACHE_HOME", ".cache"); }

fs::path xdg_runtime_dir() {
  if (auto v = absolute_from("XDG_RUNTIME_DIR")) return *v;
  return temp_dir() / ("kestro-runtime-" + std::to_string(::getuid()));
}

fs::path temp_dir() { return absolute_from("TMPDIR").value_or(fs::path("/tmp")); }

}  // namespace kestro::platform
