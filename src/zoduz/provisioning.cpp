#include "zoduz/provisioning.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "util/file_io.hpp"
#include "util/utf8.hpp"
#include "zoduz/archive_unpack.hpp"
#include "zoduz/resumable_download.hpp"
#include "zoduz/service_files.hpp"
#include "zoduz/version_mapping.hpp"
#include "zoduz/zoduz_events.hpp"

namespace kestro::zoduz {
namespace {

namespace fs = std::filesystem;

// Present when its file information can be read; any failure counts as absent.
bool present(const fs::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> ensure_zoduz_executable(shell::App& app,
                                                                                 const ZoduzSettings& settings,
                                                                                 double band_start, double band_end) {
  const fs::path local_data = app.paths().app_local_data;
  if (local_data.empty())
    co_return std::unexpected(std::string("获取本地数据目录失败: the local data folder is unknown"));

  auto version = get_zoduz_version(app, settings.version_mapping_text, settings.app_version, settings.os_arch);
  if (!version) co_return std::unexpected("无法获取 Zoduz 可执行文件版本映射: " + version.error());

  const fs::path version_dir = local_data / version_dir_name(*version);
  const fs::path executable = version_dir / executable_name;
  const std::string executable_text = util::lossy_utf8(executable.string());
  const std::string archive_name = archive_file_name(*version);
  const fs::path archive = local_data / archive_name;

  report_log(app, "DEBUG", "获取Zoduz可执行文件版本: " + *version + ", 压缩包: " + archive_name);

  if (present(executable)) {
    report_log(app, "INFO", "可执行文件已存在: " + executable_text);
    report_progress(app, "download", band_end, "文件已存在，跳过下载");
    co_return executable_text;
  }

  const std::string url = archive_download_url(settings.download_base, *version);
  const double unpack_progress = band_start + 0.8 * (band_end - band_start);

  report_log(app, "INFO", "开始下载压缩包: " + archive_name);
  report_progress(app, "download", band_start, "正在下载 Kestro 组件...");

  if (auto downloaded = co_await download_with_resume(app, settings, url, archive, band_start, unpack_progress);
      !downloaded)
    co_return std::unexpected(downloaded.error());

  // A known archive that does not match must not be unpacked; it is removed
  // so that the next start fetches it again.
  if (auto expected = settings.archive_sha256.find(archive_name); expected != settings.archive_sha256.end()) {
    // Closures that own values are named before they are awaited: gcc 12
    // destroys such temporaries of a co_await expression twice.
    auto digest = [archive] { return sha256_of_file(archive); };
    auto actual = co_await app.runtime().run_blocking(std::move(digest));
    if (!actual) co_return std::unexpected("压缩包校验失败: " + actual.error());
    if (*actual != expected->second) {
      std::error_code ignored;
      fs::remove(archive, ignored);
      co_return std::unexpected("压缩包校验失败: 预期 " + expected->second + ", 实际 " + *actual);
    }
  }

  report_log(app, "INFO", "下载完成，开始解压...");
  report_progress(app, "download", unpack_progress, "正在解压...");

  // The archive is unpacked beside the version folder and moved into place
  // whole: the executable being present is what tells the next start that
  // the version is installed, so a start cut short mid-unpack must not
  // leave it behind among missing files.
  const fs::path staging = fs::path(version_dir.string() + ".unpacking");
  auto drop_staging = [staging] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  };
  std::expected<void, std::string> unpacked;
  try {
    auto fresh_folder = [staging]() -> std::expected<void, std::string> {
      std::error_code ec;
      fs::remove_all(staging, ec);  // a leftover of a failed unpack; its removal may fail harmlessly
      ec.clear();
      util::make_private_folders(staging, ec);
      if (ec) return std::unexpected("创建解压目录失败: " + util::errno_text(ec.value()));
      return {};
    };
    auto created = co_await app.runtime().run_blocking(std::move(fresh_folder));
    if (!created) co_return std::unexpected(created.error());
    auto unzip = [archive, staging] { return unzip_archive_task(archive, staging); };
    unpacked = co_await app.runtime().run_blocking(std::move(unzip));
  } catch (const std::exception& e) {
    drop_staging();
    co_return std::unexpected("解压任务失败: " + std::string(e.what()));
  }
  if (!unpacked) {
    // An archive that cannot be read (a network's login page saved under
    // its name, a torn download) is no start for the next attempt.
    auto drop_archive = [staging, archive] {
      std::error_code ignored;
      fs::remove_all(staging, ignored);
      fs::remove(archive, ignored);
    };
    co_await app.runtime().run_blocking(std::move(drop_archive));
    co_return std::unexpected(unpacked.error());
  }

  const fs::path staged_executable = staging / executable_name;
  if (!present(staged_executable)) {
    drop_staging();
    co_return std::unexpected("解压完成但未找到可执行文件: " + executable_text);
  }
  if (auto runnable = make_executable(staged_executable); !runnable) {
    drop_staging();
    co_return std::unexpected("设置可执行权限失败: " + runnable.error());
  }
  auto move_into_place = [staging, version_dir, local_data]() -> std::expected<void, std::string> {
    std::error_code ec;
    fs::remove_all(version_dir, ec);  // a version folder without its executable: replaced whole
    if (::rename(staging.c_str(), version_dir.c_str()) != 0) return std::unexpected(util::errno_text(errno));
    util::sync_folder(local_data);
    return {};
  };
  if (auto placed = co_await app.runtime().run_blocking(std::move(move_into_place)); !placed) {
    drop_staging();
    co_return std::unexpected("解压任务失败: " + placed.error());
  }

  auto tidy_up = [&app, archive, local_data] {
    std::error_code ignored;
    fs::remove(archive, ignored);
    cleanup_old_service_files(local_data, [&app](const std::string& name) { report_log(app, "INFO", "清理旧版本文件: " + name); });
  };
  co_await app.runtime().run_blocking(std::move(tidy_up));

  report_log(app, "INFO", "解压完成");
  report_progress(app, "download", band_end, "下载并解压完成");
  co_return executable_text;
}

}  // namespace kestro::zoduz
