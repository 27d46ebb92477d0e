#include "zoduz/health_wait.hpp"

#include <algorithm>
#include <vector>

#include "core/port_utils.hpp"
#include "core/process_owner.hpp"
#include "core/system_tools.hpp"
#include "net/http_client.hpp"
#include "net/status_text.hpp"
#include "util/utf8.hpp"
#include "zoduz/exit_text.hpp"
#include "zoduz/run_time.hpp"
#include "zoduz/service_watch.hpp"
#include "zoduz/zoduz_events.hpp"

namespace kestro::zoduz {
namespace {

constexpr double closing_start_cap = 95.0;

// The probe's request alone: the status of the answer, or why none came.
asio::awaitable<std::expected<int, std::string>> request_root(shell::App& app, const ZoduzSettings& settings) {
  net::HttpRequest request;
  request.url = settings.health_url();
  request.connect_timeout = settings.probe_timeout;
  request.total_timeout = settings.probe_timeout;
  request.redirects = net::RedirectPolicy::none;

  net::HttpClient client(app.runtime());
  // Only the head counts: dropping the stream ends the transfer before any body.
  auto response = co_await client.open(std::move(request));
  if (!response) co_return std::unexpected("无法连接到 Kestro 服务: " + response.error().text);
  co_return response->status();
}

std::string error_status_text(int status) { return "Kestro 服务返回错误状态码: " + net::status_text(status); }

// Who listens on the port: a process of ours (our account, our network
// namespace: the service we started, or the one a launcher of it started),
// or only others (a holder we may not see among them), or nobody we can see.
// Whose child the listener is tells nothing: a service that double-forks,
// or that the user's service manager adopts, is nobody's descendant.
enum class Holder { ours, other, none };

std::expected<Holder, std::string> port_holder(platform::ToolRunner& tools, std::uint16_t port) {
  auto netstat = tools.run("netstat", {"-ano"});
  if (!netstat) return std::unexpected("执行 netstat 失败: " + netstat.error());
  std::vector<std::uint32_t> asked;  // a listener on two addresses is asked about once
  for (std::uint32_t pid : core::find_port_listeners(util::lossy_utf8(netstat->out), port)) {
    if (std::find(asked.begin(), asked.end(), pid) != asked.end()) continue;
    asked.push_back(pid);
    auto mine = core::runs_as_us(tools, pid);
    if (!mine) return std::unexpected(mine.error());
    if (*mine) return Holder::ours;
  }
  return asked.empty() ? Holder::none : Holder::other;
}

asio::awaitable<std::expected<Holder, std::string>> ask_port_holder(shell::App& app, std::uint16_t port) {
  platform::ToolRunner& tools = core::system_tools(app);
  co_return co_await app.runtime().run_blocking([&tools, port] { return port_holder(tools, port); });
}

struct Probe {
  std::expected<int, std::string> answer;
  // Asked only when the answer counts as one (a status below 500).
  std::expected<Holder, std::string> holder = Holder::other;
};

// Owns what it uses: the wait may go on without it when the service fails.
asio::awaitable<Probe> probe_service(shell::App& app, ZoduzSettings settings) {
  Probe probe;
  probe.answer = co_await request_root(app, settings);
  if (probe.answer && *probe.answer < 500) probe.holder = co_await ask_port_holder(app, settings.port);
  co_return probe;
}

// A service that cannot have its port ends: the user learns which port
// another program holds, then the failure.
asio::awaitable<void> fail_ended(shell::App& app, const ZoduzSettings& settings, platform::ExitStatus status) {
  auto holder = co_await ask_port_holder(app, settings.port);
  if (holder && *holder == Holder::other) record_startup_notice(app, core::port_taken_text(settings.port));
  fail_startup(app, service_exit_text(status));
}

// The closing "start" event, the pause and the "complete" event of both endings.
asio::awaitable<void> complete(shell::App& app, const ZoduzSettings& settings, double current, double end_progress,
                               const char* closing, const char* completed) {
  report_progress(app, "start", std::max(current, std::min(end_progress, closing_start_cap)), closing);
  co_await sleep_for(settings.complete_pause);
  report_progress(app, "complete", end_progress, completed);
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> check_zoduz_health(shell::App& app, const ZoduzSettings& settings) {
  report_log(app, "INFO", "Kestro服务启动中...");
  auto answer = co_await request_root(app, settings);
  if (!answer) {
    report_log(app, "INFO", "Kestro服务启动中");
    co_return std::unexpected(answer.error());
  }
  if (*answer >= 500) co_return std::unexpected(error_status_text(*answer));
  report_log(app, "INFO", "Kestro 服务启动成功，即将跳转...");
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> wait_zoduz_healthy(shell::App& app, ZoduzSettings settings, platform::Child service,
                                         double start_progress, double end_progress) {
  ServiceWatch watch(co_await asio::this_coro::executor, std::move(service));
  const double range = end_progress - start_progress;
  const std::int32_t limit = settings.health_attempts;
  const double step = range / static_cast<double>(std::max(limit, 1));
  double current = start_progress;
  bool others_answer = false;     // at the last attempt
  bool holder_unknown_told = false;

  for (std::int32_t attempt = 1;; ++attempt) {
    if (auto end = watch.failed()) {
      co_await fail_ended(app, settings, *end);
      co_return;
    }
    report_log(app, "INFO", "执行健康检查 (" + std::to_string(attempt) + "/" + std::to_string(limit) + ")");
    report_log(app, "INFO", "Kestro服务启动中...");
    auto task = probe_service(app, settings);
    auto probe = co_await watch.unless_ended(std::move(task));
    if (!probe) break;  // the service failed meanwhile

    others_answer = false;
    if (!probe->answer) {
      report_log(app, "INFO", "Kestro服务启动中");
    } else if (*probe->answer < 500) {
      if (!probe->holder) {
        if (!std::exchange(holder_unknown_told, true)) report_log(app, "WARN", probe->holder.error());
      } else if (*probe->holder != Holder::ours) {
        others_answer = true;
        record_startup_notice(app, core::port_taken_text(settings.port));
      } else {
        report_log(app, "INFO", "Kestro 服务启动成功，即将跳转...");
        report_log(app, "INFO", "Kestro 服务健康检查成功");
        co_await complete(app, settings, current, end_progress, "Kestro 服务启动成功，正在完成初始化...",
                          "Kestro 服务启动成功");
        co_return;
      }
    }
    if (attempt >= limit) break;

    current = std::max(current, start_progress + std::min(range, attempt * step));
    report_progress(app, "start", current,
                    "步骤 3/3: 正在检查服务状态... (" + std::to_string(attempt) + "/" + std::to_string(limit) + ")");
    co_await watch.pause(settings.health_pause);
  }

  // A launcher that exited 0 handed the service on; with no answer of ours
  // by now there was none to hand on.
  if (auto end = watch.ended()) {
    co_await fail_ended(app, settings, *end);
    co_return;
  }
  if (others_answer) {
    fail_startup(app, core::port_taken_text(settings.port) + "，Kestro 服务未能应答");
    co_return;
  }
  report_log(app, "WARN", "Kestro 服务健康检查超时，但将继续运行");
  co_await complete(app, settings, current, end_progress, "Kestro 服务启动完成，正在完成初始化...", "Kestro 服务启动完成");
}

}  // namespace kestro::zoduz
