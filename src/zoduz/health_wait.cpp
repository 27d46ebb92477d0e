#include "zoduz/health_wait.hpp"

#include <algorithm>

#include "net/http_client.hpp"
#include "net/status_text.hpp"
#include "zoduz/run_time.hpp"
#include "zoduz/zoduz_events.hpp"

namespace kestro::zoduz {
namespace {

constexpr double closing_start_cap = 95.0;

}  // namespace

asio::awaitable<std::expected<void, std::string>> check_zoduz_health(shell::App& app, const ZoduzSettings& settings) {
  report_log(app, "INFO", "Kestro服务启动中...");

  net::HttpRequest request;
  request.url = settings.health_url();
  request.connect_timeout = settings.probe_timeout;
  request.total_timeout = settings.probe_timeout;
  request.redirects = net::RedirectPolicy::none;

  net::HttpClient client(app.runtime());
  // Only the head counts: dropping the stream ends the transfer before any body.
  auto response = co_await client.open(std::move(request));
  if (!response) {
    report_log(app, "INFO", "Kestro服务启动中");
    co_return std::unexpected("无法连接到 Kestro 服务: " + response.error().text);
  }
  if (response->status() >= 500)
    co_return std::unexpected("Kestro 服务返回错误状态码: " + net::status_text(response->status()));
  report_log(app, "INFO", "Kestro 服务启动成功，即将跳转...");
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> wait_zoduz_healthy(shell::App& app, ZoduzSettings settings, double start_progress,
                                         double end_progress) {
  const double range = end_progress - start_progress;
  const std::int32_t limit = settings.health_attempts;
  const double step = range / static_cast<double>(std::max(limit, 1));
  double current = start_progress;

  for (std::int32_t attempt = 1;; ++attempt) {
    report_log(app, "INFO", "执行健康检查 (" + std::to_string(attempt) + "/" + std::to_string(limit) + ")");
    auto probe = co_await check_zoduz_health(app, settings);

    if (probe) {
      report_log(app, "INFO", "Kestro 服务健康检查成功");
      report_progress(app, "start", std::max(current, std::min(end_progress, closing_start_cap)),
                      "Kestro 服务启动成功，正在完成初始化...");
      co_await sleep_for(settings.complete_pause);
      report_progress(app, "complete", end_progress, "Kestro 服务启动成功");
      co_return;
    }
    if (attempt >= limit) break;

    current = std::max(current, start_progress + std::min(range, attempt * step));
    report_progress(app, "start", current,
                    "步骤 3/3: 正在检查服务状态... (" + std::to_string(attempt) + "/" + std::to_string(limit) + ")");
    co_await sleep_for(settings.health_pause);
  }

  report_log(app, "WARN", "Kestro 服务健康检查超时，但将继续运行");
  report_progress(app, "start", std::max(current, std::min(end_progress, closing_start_cap)),
                  "Kestro 服务启动完成，正在完成初始化...");
  co_await sleep_for(settings.complete_pause);
  report_progress(app, "complete", end_progress, "Kestro 服务启动完成");
}

}  // namespace kestro::zoduz
