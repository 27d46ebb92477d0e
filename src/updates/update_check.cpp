/*
 * Takes one check from the updater's answer to a release that is saved or installed. The record
 * goes to the store and the found handle to the shared state before the download starts, so an
 * install asked for meanwhile already finds the handle. The state lock is held for the short
 * recording steps and not during the download. Errors end the check, except failed store writes
 * and a failed quiet install, which are logged and passed over.
 */
#include "updates/update_check.hpp"

#include <spdlog/spdlog.h>

#include "core/app_state.hpp"
#include "core/store_access.hpp"
#include "updates/pending_update.hpp"
#include "updates/popup_timing.hpp"
#include "updates/pre_install_stop.hpp"
#include "updates/update_file.hpp"
#include "updates/update_record.hpp"
#include "updates/updates_settings.hpp"
#include "util/utf8.hpp"

namespace kestro::updates {
namespace {

using shell::facilities::UpdaterError;
using shell::facilities::UpdaterErrorKind;
using CheckResult = std::expected<void, UpdaterError>;

// A failed store write does not stop the check; it is only worth a line.
void set_in_store(shell::App& app, const char* key, util::Json value) {
  if (auto r = core::store_set(app, key, std::move(value)); !r) spdlog::warn("[更新] 写入 {} 失败: {}", key, r.error());
}

void announce_settings_changed(shell::App& app) { app.emit_to("main", "sync_setting", util::Json(nullptr)); }

// Has no say in the download: the caller goes on to it for an unknown type as well. For "normal"
// the answer decides which line is logged, and a new record skips the frequency test and its store
// read.
void act_on_type(shell::App& app, const UpdateRecord& record) {
  if (record.type == "normal") {
    if (record.is_new || check_update_popup_frequency(app, record.pop_frequency))
      spdlog::info("[更新] 普通升级 - 显示更新窗口");
    else
      spdlog::info("[更新] 普通升级 - 根据频率设置暂不显示更新窗口");
  } else if (record.type == "force") {
    spdlog::info("[更新] 强制升级 - 将显示不可关闭的更新窗口");
    set_in_store(app, forbidden_key, true);
    // Windows are operated on the main thread, and this code may run on another, so the hiding is
    // posted. The window is looked up when the posted work runs, as it may be gone by then.
    app.post_main([&app] {
      if (auto w = app.get_window("main")) w->hide();
    });
  } else if (record.type == "quietForce") {
    spdlog::info("[更新] 静默强制升级 - 下载完成后自动安装");
  } else {
    spdlog::warn("[更新] 未知的升级类型: {}", record.type);
  }
}

// The file is written in full before its path is recorded, so a failed write leaves the previously
// recorded path as it was.
asio::awaitable<CheckResult> save_for_later(shell::App& app, core::SharedAppState& state, const std::string& bytes) {
  auto folder = private_update_folder(app.paths().temp);
  if (!folder) co_return std::unexpected(UpdaterError::make(UpdaterErrorKind::io, folder.error()));
  const auto path = update_file_in(*folder, decimal(now_millis()));
  spdlog::info("[更新] 保存更新数据到临时文件: {}", quoted_path(path.string()));
  auto saved = co_await app.runtime().run_blocking([&] { return write_update_file(path, bytes); });
  if (!saved) co_return std::unexpected(UpdaterError::make(UpdaterErrorKind::io, saved.error()));
  {
    // Recording and clean-up under one lock: a check running beside this one
    // must not delete the file that this one records.
    auto s = co_await state.lock();
    s->update_file_path = util::lossy_utf8(path.native());
    co_await app.runtime().run_blocking([&] { keep_only_update_file(path); });
  }
  spdlog::info("[更新] 更新数据已保存到临时文件");
  co_return CheckResult{};
}

}  // namespace

void update_before_exit_hook() { spdlog::info("[更新] 退出前回调"); }

asio::awaitable<CheckResult> check_and_handle_update(shell::App& app) {
  spdlog::info("[更新] 开始检查更新");
  // Each check starts with the flag lowered, even one that fails later; the "force" branch of
  // act_on_type raises it again.
  set_in_store(app, forbidden_key, false);

  auto updater = build_updater(app, update_before_exit_hook);
  if (!updater) {
    spdlog::error("[更新] 构建更新器失败: {}", updater.error().display());
    co_return std::unexpected(updater.error());
  }
  auto found = co_await updater->check();
  if (!found) {
    spdlog::error("[更新] 检查更新失败: {}", found.error().display());
    spdlog::error("[更新] 错误详情: {}", found.error().diagnostic());
    co_return std::unexpected(found.error());
  }
  // The result has two layers: the outer one holds a failure, the inner one is empty when there is
  // no newer release. The old record is then cleared.
  if (!*found) {
    set_in_store(app, update_info_key, nullptr);
    announce_settings_changed(app);
    spdlog::info("[更新] 当前已是最新版本");
    co_return CheckResult{};
  }
  const shell::facilities::UpdateHandle& update = **found;
  spdlog::info("[更新] 发现新版本: {}", update.version());

  // A store that cannot be read counts as no record: the update is new.
  auto stored = core::store_get(app, update_info_key, nullptr);
  const UpdateRecord record = next_update_record(stored ? *stored : util::Json(nullptr), update.raw_json(), update.version());
  set_in_store(app, update_info_key, record.value);
  // Sent after the write, so that a listener which reads the record on this event does not get the
  // previous one.
  announce_settings_changed(app);

  auto state = app.state<core::SharedAppState>();
  if (!state) co_return std::unexpected(UpdaterError::make(UpdaterErrorKind::io, "the application state is missing"));
  {
    auto s = co_await state->lock();
    // Replaced even when no download follows, so that a later install uses the handle of the
    // latest check.
    s->pending_update = std::make_shared<core::PendingUpdate>(core::PendingUpdate{update});
    // A recorded file is kept for a release that is already known. A new record goes on to
    // download although a path is there, because that path was recorded before this release was
    // found.
    if (s->update_file_path && !record.is_new) {
      spdlog::info("[更新] 下载路径已存在，不重复下载");
      co_return CheckResult{};
    }
  }
  if (record.skip) co_return CheckResult{};

  spdlog::info("[更新] 升级类型: {}, 弹窗频率: {}", record.type, record.pop_frequency);
  act_on_type(app, record);

  auto bytes = co_await update.download([](std::size_t, std::optional<std::uint64_t>) {},
                                        [] { spdlog::info("[更新] 下载完成"); });
  if (!bytes) co_return std::unexpected(bytes.error());

  // The quiet path installs straight from memory and records no file. Processes must be stopped
  // first, and a failure to do so ends the check with an error before the install begins.
  if (record.type == "quietForce") {
    if (auto stopped = co_await stop_dezavavi_before_install(app); !stopped)
      co_return std::unexpected(UpdaterError::make(UpdaterErrorKind::io, stopped.error()));
    spdlog::info("[更新] 静默强制升级 - 开始自动安装");
    if (auto installed = co_await update.install(std::move(*bytes)); !installed)
      spdlog::error("[更新] 静默强制升级安装失败: {}", installed.error().display());
    co_return CheckResult{};
  }
  // `state` and `bytes` live in this frame, so the references handed over hold until the awaited
  // call is done.
  co_return co_await save_for_later(app, *state, *bytes);
}

}  // namespace kestro::updates
