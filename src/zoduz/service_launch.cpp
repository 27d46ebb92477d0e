/*
 * Replaces a service instance that answers the health check, spawns a new one and hands it to a
 * detached health wait. Progress runs through three points of the caller's band, and the last one
 * is where the health wait takes over. The child's two output streams are taken and given to
 * relays first, because the child itself is moved into the wait at the end.
 */
#include "zoduz/service_launch.hpp"

#include <algorithm>

#include "platform/process.hpp"
#include "util/try.hpp"
#include "zoduz/health_wait.hpp"
#include "zoduz/instance_replacement.hpp"
#include "zoduz/output_relay.hpp"
#include "zoduz/service_environment.hpp"
#include "zoduz/zoduz_events.hpp"

namespace kestro::zoduz {

// A band of 0 to 100 gives 5, 15 and 30. The 0.01 steps keep the points rising when the band is
// too narrow for the fractions: 50 to 50 gives 50, 50.01 and 50.02.
LaunchPoints launch_points(double band_start, double band_end) {
  const double range = band_end - band_start;
  LaunchPoints p;
  p.p1 = std::max(band_start, band_start + 0.05 * range);
  p.p2 = std::max(p.p1 + 0.01, band_start + 0.15 * range);
  p.p3 = std::max(p.p2 + 0.01, band_start + 0.3 * range);
  return p;
}

asio::awaitable<std::expected<void, std::string>> start_zoduz_app(shell::App& app, const ZoduzSettings& settings,
                                                                  std::string executable, double band_start,
                                                                  double band_end) {
  const LaunchPoints points = launch_points(band_start, band_end);
  KESTRO_CO_TRY_VOID(emit_zoduz_progress(app, "start", points.p1, "步骤 1/3: 检查并终止已运行的进程..."));
  KESTRO_CO_TRY_VOID(emit_zoduz_progress(app, "start", points.p2, "步骤 2/3: 启动 kestro app 服务..."));

  // Without an answer to this check nothing is terminated and the start goes straight on.
  if (auto running = co_await check_zoduz_health(app, settings); running) {
    KESTRO_CO_TRY_VOID(send_log(app, "INFO", "检测到 Kestro 服务正在运行，正在终止旧进程..."));
    // Awaited before the spawn below, since the new process is given the host and port from the
    // same settings.
    co_await kill_existing_zoduz(app, settings, executable);
  }

  KESTRO_CO_TRY_VOID(send_log(app, "INFO", "开始启动 kestro app: " + executable));
  KESTRO_CO_TRY_VOID(emit_zoduz_progress(app, "start", points.p3, "步骤 3/3: 检查服务健康状态..."));

  platform::SpawnOptions options;
  options.env = child_environment(app_run_changes());
  options.in = platform::Stdio::inherit;
  options.out = platform::Stdio::pipe;
  options.err = platform::Stdio::pipe;
  auto child = platform::Child::spawn(
      {executable, "app", "--host", settings.host, "--port", std::to_string(settings.port)}, std::move(options));
  if (!child) co_return std::unexpected("启动 app 命令失败: " + child.error());

  // Both streams must be taken while this coroutine still owns the child; a missing one ends the
  // start-up with an error.
  auto out = child->take_stdout();
  if (!out) co_return std::unexpected(std::string("无法获取 stdout"));
  auto err = child->take_stderr();
  if (!err) co_return std::unexpected(std::string("无法获取 stderr"));
  // The service's output keeps flowing to the pages for as long as it runs.
  const RelayConfig out_config{"[kestro app] ", "INFO", false, settings.relay_line_limit};
  const RelayConfig err_config{"[kestro app] ", "ERROR", false, settings.relay_line_limit};
  // Both pipes need a reader, as a child blocks once it writes to a full pipe. Detaching lets the
  // relays outlive this coroutine, and a relay that could not be started does not fail the step.
  if (auto relay = pipe_output_to_log(app, std::move(*out), out_config)) relay->detach();
  if (auto relay = pipe_output_to_log(app, std::move(*err), err_config)) relay->detach();

  KESTRO_CO_TRY_VOID(send_log(app, "INFO", "Kestro 服务初始化成功,开始连接..."));
  // The wait holds the child: a failing end of it fails the start-up at once,
  // an exit 0 (a launcher that handed the service on) lets the probes go on.
  app.runtime().spawn(wait_zoduz_healthy(app, settings, std::move(*child), points.p3, band_end));
  co_return std::expected<void, std::string>{};
}

}  // namespace kestro::zoduz
