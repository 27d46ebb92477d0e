#include "shell/paths.hpp"

#include <unistd.h>

#include "platform/user_dirs.hpp"

namespace kestro::shell {

std::filesystem::path normal_path(const std::filesystem::path& path) {
  std::filesystem::path out = path.lexically_normal();
  // "a/b/" and "a/b" name one folder; only the root keeps its separator.
  if (out.has_relative_path() && !out.has_filename()) out = out.parent_path();
  return out;
}

std::optional<std::string> opened_path(int fd) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return std::nullopt;
  return target.native();
}

std::expected<Paths, std::string> Paths::from_environment(const std::string& identifier,
                                                         const std::filesystem::path& runtime_base) {
  auto home = platform::home_dir();
  if (!home) return std::unexpected(std::string("No home directory found"));
  Paths p;
  p.home = *home;
  p.app_data = platform::xdg_data_home() / identifier;
  p.app_local_data = p.app_data;
  p.app_config = platform::xdg_config_home() / identifier;
  p.app_log = p.app_data / "logs";
  p.temp = platform::temp_dir();
  p.runtime = (runtime_base.empty() ? platform::xdg_runtime_dir() : runtime_base) / identifier;
  // Resources sit beside the executable ("share/kestro" in an installed tree).
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::filesystem::path exe_dir = n > 0 ? std::filesystem::path(std::string(exe, static_cast<size_t>(n))).parent_path()
                                        : std::filesystem::current_path();
  p.resource = exe_dir / "resources";
  // Every file is named from these folders: spelled one way, a file has one name.
  for (auto* folder : {&p.home, &p.app_data, &p.app_local_data, &p.app_config, &p.app_log, &p.resource, &p.temp,
                       &p.runtime})
    *folder = normal_path(*folder);
  return p;
}

}  // namespace kestro::shell
