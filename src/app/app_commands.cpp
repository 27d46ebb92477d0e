#include "app/app_commands.hpp"

#include <filesystem>
#include <system_error>

#include "platform/opener.hpp"
#include "platform/user_dirs.hpp"
#include "util/file_io.hpp"
#include "util/utf8.hpp"

namespace kestro::app {
namespace fs = std::filesystem;

void exit_app(shell::App& app) { app.exit(0); }

void app_restart(shell::App& app) { app.restart(); }

std::expected<void, std::string> open_workspace(shell::App& app) {
  auto profile = platform::user_profile_dir();
  // A profile folder whose name is no text is no folder we can name to the
  // user: refused before anything is made below it.
  if (!profile || !util::is_valid_utf8(profile->native())) return std::unexpected(std::string("无法获取用户主目录"));
  fs::path workspace = *profile / ".kestro";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(workspace, ec))) {
    util::make_private_folders(workspace, ec);
    if (ec) return std::unexpected("创建 .kestro 文件夹失败: " + util::errno_text(ec.value()));
  }
  if (!util::is_valid_utf8(workspace.native())) return std::unexpected(std::string("工作空间路径无效"));
  auto opener = app.state<FolderOpener>();
  auto opened = platform::open_with_system(workspace.string(), opener ? opener->program : platform::default_opener);
  if (!opened) return std::unexpected("打开 .kestro 文件夹失败: " + opened.error());
  return {};
}

}  // namespace kestro::app
