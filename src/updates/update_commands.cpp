/*
 * Carries out the update actions a user can ask for: check, download and install in one go,
 * install the file saved earlier, and tell whether that file is there. They share the pending
 * handle and the recorded file path in the application state, both set by the check, and touch
 * them under the state's lock. The handle is copied out, so stopping processes and installing run
 * without the lock.
 */
#include "updates/update_commands.hpp"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <optional>

#include "core/app_state.hpp"
#include "core/store_access.hpp"
#include "releases/install.hpp"
#include "updates/check_messages.hpp"
#include "updates/download_progress.hpp"
#include "updates/pending_update.hpp"
#include "updates/pre_install_stop.hpp"
#include "updates/update_check.hpp"
#include "updates/update_record.hpp"
#include "util/file_io.hpp"

namespace kestro::updates {
namespace {

using shell::facilities::UpdateHandle;
using shell::facilities::UpdaterError;

// The pointer is borrowed and may be null, which each caller tests before using it.
core::SharedAppState* app_state(shell::App& app) { return app.state<core::SharedAppState>().get(); }

// Gives back a copy, so a check that replaces the pending update meanwhile does not change the one
// being installed.
asio::awaitable<std::optional<UpdateHandle>> copy_pending(core::SharedAppState& state) {
  auto s = co_await state.lock();
  if (!s->pending_update) co_return std::nullopt;
  co_return s->pending_update->handle;
}

}  // namespace

// Hands the result back unchanged, so it can be wrapped around the awaited call.
std::expected<void, UpdaterError> log_update_install_error(std::expected<void, UpdaterError> result) {
  if (!result) spdlog::error("[更新] 下载并安装更新失败: {}", result.error().display());
  return result;
}

asio::awaitable<std::expected<void, std::string>> check_update(shell::App& app) {
  auto checked = co_await check_and_handle_update(app);
  if (checked) co_return std::expected<void, std::string>{};
  spdlog::error("[更新] 检查更新失败: {}", checked.error().display());
  spdlog::error("[更新] 错误详情: {}", checked.error().diagnostic());
  // The user's message is picked from the display text: one holding "timeout" becomes the network
  // message, one that matches no word is shown after a prefix.
  co_return std::unexpected(check_failure_message(checked.error().display()));
}

asio::awaitable<std::expected<void, std::string>> download_and_install_update(shell::App& app) {
  spdlog::info("[更新] 手动下载并安装更新");
  auto* state = app_state(app);
  std::optional<UpdateHandle> update;
  if (state) update = co_await copy_pending(*state);
  if (!update) co_return std::unexpected(std::string(no_pending_update));

  if (auto stopped = co_await stop_dezavavi_before_install(app); !stopped) {
    spdlog::error("[update] pre-install process cleanup failed: {}", stopped.error());
    co_return std::expected<void, std::string>{};
  }

  // Lives in the coroutine frame, so the reference in `on_chunk` holds until the awaited download
  // has ended.
  DownloadProgress progress;
  auto on_chunk = [&app, &progress](std::size_t piece, std::optional<std::uint64_t> total) {
    // Pieces that leave the whole percentage unchanged send nothing: with 1000-byte pieces of a
    // 1,000,000-byte file, about one in ten sends an event.
    if (auto percent = progress.add(piece, total)) {
      app.emit_to(progress_label, progress_event, util::Json(*percent));
      spdlog::debug("[更新] 下载进度: {}%", *percent);
    }
  };
  // Once the download is reported finished the stored record goes, so the next check has no
  // earlier record to build on.
  auto on_finish = [&app] {
    spdlog::info("[更新] 下载完成");
    if (auto cleared = core::store_set(app, update_info_key, nullptr); !cleared)
      spdlog::warn("[更新] 清除更新记录失败: {}", cleared.error());
  };
  auto result = log_update_install_error(co_await update->download_and_install(on_chunk, on_finish));
  // A successful install is already ending the application with the new
  // release queued to start; a restart now would start this one again. So
  // would one while another install of ours is placing or has placed its
  // release (this one failed because of it, say).
  if (!result && !releases::release_install_under_way()) app.restart();
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> install_update(shell::App& app) {
  spdlog::info("[更新] 手动安装更新");
  auto* state = app_state(app);
  if (!state) co_return std::unexpected(std::string(no_pending_update));
  std::optional<UpdateHandle> update;
  std::string bytes;
  {
    auto s = co_await state->lock();
    if (!s->pending_update) co_return std::unexpected(std::string(no_pending_update));
    update = s->pending_update->handle;
    // Taking the path out of the state gives one saved file to one attempt: a second call, or a
    // retry after a failed read, finds none and stops at the next line.
    std::optional<std::string> path = std::exchange(s->update_file_path, std::nullopt);
    if (!path) co_return std::unexpected(std::string("没有找到下载的更新文件"));
    // Read and removed while the lock is held, because a check running beside this one deletes
    // other update files under the same lock.
    auto read = co_await app.runtime().run_blocking([&] { return util::read_file(*path); });
    if (!read) co_return std::unexpected("读取临时文件失败: " + read.error());
    bytes = std::move(*read);
    std::error_code ec;
    // The bytes are in memory by now and the install uses those, so a file that cannot be removed
    // is worth just a warning.
    co_await app.runtime().run_blocking([&] { std::filesystem::remove(*path, ec); });
    if (ec) spdlog::warn("[更新] 删除临时文件失败: {}", util::errno_text(ec.value()));
  }

  // Verified before anything is stopped, so that a damaged file leaves the gateway running.
  if (auto verified = update->verify(bytes); !verified)
    co_return std::unexpected("安装更新失败: " + verified.error().display());
  if (auto stopped = co_await stop_dezavavi_before_install(app); !stopped)
    co_return std::unexpected("failed to stop DezaVavi process before update: " + stopped.error());
  if (auto installed = co_await update->install(std::move(bytes)); !installed)
    co_return std::unexpected("安装更新失败: " + installed.error().display());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<bool> update_is_downloaded(shell::App& app) {
  auto* state = app_state(app);
  if (!state) co_return false;
  // Held to the end, so the path that is tested is also the one that is cleared.
  auto s = co_await state->lock();
  if (!s->update_file_path) {
    spdlog::info("[更新] 检查更新是否下载完成 false");
    co_return false;
  }
  std::error_code ec;
  const auto status = std::filesystem::status(*s->update_file_path, ec);
  if (!ec && std::filesystem::exists(status)) {
    spdlog::info("[更新] 检查更新是否下载完成 true");
    co_return true;
  }
  spdlog::warn("[更新] 下载的更新文件不存在，可能被删除了");
  // Forgetting the missing file keeps the next check from taking the release as already
  // downloaded.
  s->update_file_path.reset();
  co_return false;
}

}  // namespace kestro::updates
