/*
 * Brings the service up in sequence: marker test, executable, initialisation if the marker was
 * missing, launch. Each step hands its error text up, and start_zoduz turns that into one failure
 * report. A progress event or log line that cannot be sent through these calls ends the start-up
 * as well.
 */
#include "zoduz/startup.hpp"

#include <sys/stat.h>

#include <spdlog/spdlog.h>

#include "platform/user_dirs.hpp"
#include "util/try.hpp"
#include "zoduz/provisioning.hpp"
#include "zoduz/service_init.hpp"
#include "zoduz/service_launch.hpp"
#include "zoduz/zoduz_events.hpp"

namespace kestro::zoduz {
namespace {

struct Band {
  double start;
  double end;
};
constexpr Band provisioning_band{10, 40};
constexpr Band init_band{40, 60};
constexpr double launch_end = 100;

asio::awaitable<std::expected<void, std::string>> run_startup(shell::App& app, const ZoduzSettings& settings) {
  KESTRO_CO_TRY_VOID(emit_zoduz_progress(app, "check", 0, "检查 Kestro 初始化状态..."));
  const bool initialized = check_zoduz_initialized();
  KESTRO_CO_TRY_VOID(emit_zoduz_progress(app, "download", provisioning_band.start, "开始下载 kestro 可执行文件..."));
  KESTRO_CO_TRY(executable,
                co_await ensure_zoduz_executable(app, settings, provisioning_band.start, provisioning_band.end));

  // The launch takes over where the last step stopped: from 40 when initialisation is skipped,
  // from 60 after it, so the percentage does not jump back.
  double launch_start = provisioning_band.end;
  if (initialized) {
    KESTRO_CO_TRY_VOID(send_log(app, "INFO", "Kestro 已初始化，直接启动 app"));
  } else {
    KESTRO_CO_TRY_VOID(send_log(app, "INFO", "Kestro 未初始化，开始执行初始化"));
    KESTRO_CO_TRY_VOID(co_await init_zoduz(app, settings, executable, init_band.start, init_band.end));
    KESTRO_CO_TRY_VOID(send_log(app, "INFO", "Kestro init 完成，开始启动"));
    launch_start = init_band.end;
  }
  KESTRO_CO_TRY_VOID(emit_zoduz_progress(app, "start", launch_start, "准备启动 Kestro 服务..."));
  co_return co_await start_zoduz_app(app, settings, executable, launch_start, launch_end);
}

}  // namespace

bool check_zoduz_initialized() {
  if (auto profile = platform::user_profile_dir()) {
    const auto marker = *profile / ".kestro" / "config.json";
    struct stat info{};
    // Only a regular file counts, though stat follows a symbolic link to one; the content is not
    // read, so an empty file passes. Without a profile folder the answer is false and
    // initialisation runs.
    if (::stat(marker.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      spdlog::info("检测到用户目录下的 .kestro/config.json 存在，zoduz 已初始化");
      return true;
    }
  }
  spdlog::info("未检测到 zoduz 初始化标志，需要执行 init");
  return false;
}

// settings is taken by value so that it lives in this coroutine's frame: run_startup holds only a
// reference to it across its suspensions.
asio::awaitable<std::expected<void, std::string>> start_zoduz(shell::App& app, ZoduzSettings settings) {
  auto started = co_await run_startup(app, settings);
  // The start-up view only hears events; without this line it would keep
  // showing the last progress with no word of what went wrong.
  if (!started) fail_startup(app, started.error());
  co_return started;
}

asio::awaitable<std::expected<void, std::string>> start_zoduz(shell::App& app) {
  ZoduzSettings settings = settings_for(app);  // named: gcc 12 mishandles temporaries in a co_await
  co_return co_await start_zoduz(app, std::move(settings));
}

}  // namespace kestro::zoduz
