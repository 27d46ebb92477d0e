/*
 * Answers folder questions as text for the page, taking home and application data from the
 * application's paths and the current folder from the system, with failures as a prefixed message.
 */
#include "app/directory_commands.hpp"

#include <filesystem>
#include <system_error>

#include "util/file_io.hpp"
#include "util/utf8.hpp"

namespace kestro::app {
namespace {

std::expected<std::string, std::string> folder_text(const std::filesystem::path& folder, const char* failure) {
  // An empty path means the folder is unknown and gets the system's wording for a missing file.
  // Otherwise bytes that are not UTF-8 are replaced, because JSON cannot carry them.
  if (folder.empty()) return std::unexpected(std::string(failure) + "No such file or directory (os error 2)");
  return util::lossy_utf8(folder.native());
}

}  // namespace

std::expected<std::string, std::string> get_home_dir(shell::App& app) {
  return folder_text(app.paths().home, "获取用户主目录失败: ");
}

std::expected<std::string, std::string> get_app_data_dir(shell::App& app) {
  return folder_text(app.paths().app_data, "获取应用数据目录失败: ");
}

std::expected<std::string, std::string> get_current_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected("获取当前目录失败: " + util::errno_text(ec.value()));
  return util::lossy_utf8(cwd.native());
}

}  // namespace kestro::app
