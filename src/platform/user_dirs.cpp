#include "platform/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace kestro::platform {
namespace fs = std::filesystem;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> user_profile_dir() {
  if (auto p = env("USERPROFILE"); p && !p->empty()) return fs::path(*p);
  if (auto h = env("HOME"); h && !h->empty()) return fs::path(*h);
  return std::nullopt;
}

std::optional<fs::path> home_dir() {
  if (auto h = env("HOME"); h && !h->empty()) return fs::path(*h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

namespace {
fs::path xdg(const char* var, const char* below_home) {
  if (auto v = env(var); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
  return home_dir().value_or(temp_dir()) / below_home;
}
}  // namespace

fs::path xdg_data_home() { return xdg("XDG_DATA_HOME", ".local/share"); }
fs::path xdg_config_home() { return xdg("XDG_CONFIG_HOME", ".config"); }
fs::path xdg_cache_home() { return xdg("XDG_CACHE_HOME", ".cache"); }

fs::path xdg_runtime_dir() {
  if (auto v = env("XDG_RUNTIME_DIR"); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
  return temp_dir() / ("kestro-runtime-" + std::to_string(::getuid()));
}

fs::path temp_dir() {
  if (auto v = env("TMPDIR"); v && !v->empty()) return fs::path(*v);
  return fs::path("/tmp");
}

}  // namespace kestro::platform
