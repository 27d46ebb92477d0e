#include "gateway/config_paths.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "platform/user_dirs.hpp"
#include "shell/app.hpp"

namespace kestro::gateway {

std::expected<std::filesystem::path, std::string> user_home_dir() {
  // An empty USERPROFILE is passed over like an unset one: taking it would
  // put the configuration under whatever folder the process happens to run in.
  auto dir = platform::user_profile_dir();
  if (!dir) return std::unexpected(std::string(no_home_text));
  return *dir;
}

std::expected<std::filesystem::path, std::string> dezavavi_dir() {
  auto home = user_home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / ".dezavavi";
}

std::expected<std::string, std::string> get_dezavavi_dir_command() {
  auto dir = dezavavi_dir();
  if (!dir) return std::unexpected(dir.error());
  // The pages compare paths by name and take no path with "." or "..", so a
  // folder they cannot name would protect nothing. Dropping "." and doubled
  // separators never moves a path; making a relative one absolute would
  // guess at the gateway's working folder, and dropping ".." by name is
  // wrong after a link. Those are refused, and the pages send no file.
  const bool up = std::ranges::any_of(*dir, [](const std::filesystem::path& part) { return part == ".."; });
  if (!dir->is_absolute() || up) return std::unexpected("网关目录不是不含 \"..\" 的绝对路径: " + dir->string());
  return dir->lexically_normal().string();
}

std::expected<std::filesystem::path, std::string> dezavavi_config_path() {
  auto dir = dezavavi_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "dezavavi.json";
}

std::expected<std::filesystem::path, std::string> template_config_path(const shell::App& app) {
  const auto& resource = app.paths().resource;
  if (resource.empty()) return std::unexpected(std::string("无法获取资源目录: resource folder is not known"));
  return resource / ".dezavavi.json";
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace kestro::gateway
