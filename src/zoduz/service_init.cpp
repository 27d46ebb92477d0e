#include "zoduz/service_init.hpp"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "net/async_condition.hpp"
#include "platform/process.hpp"
#include "util/try.hpp"
#include "zoduz/exit_text.hpp"
#include "zoduz/output_relay.hpp"
#include "zoduz/run_time.hpp"
#include "zoduz/service_watch.hpp"
#include "zoduz/service_environment.hpp"
#include "zoduz/zoduz_events.hpp"

namespace kestro::zoduz {
namespace {

constexpr const char* running_message = "步骤 2/2: 执行 init 命令...";
constexpr std::string_view init_input = "\n\n\n\n\n";

// Moves the progress while the init run works. Stopping it is final: once
// stop() has returned no further tick is sent, so the step's own closing
// event always comes after the last tick.
class ProgressTicker {
 public:
  struct Plan {
    double base = 0;
    double span = 0;
    double ceiling = 0;
    std::uint32_t limit = 60;
    std::chrono::milliseconds interval{500};
  };

  void start(shell::App& app, Plan plan) {
    app.runtime().spawn(run(app, state_, plan));
  }

  void stop() {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
  }

 private:
  struct State {
    std::mutex mutex;
    bool stopped = false;
  };

  static asio::awaitable<void> run(shell::App& app, std::shared_ptr<State> state, Plan plan) {
    double current = plan.base;
    const double step = plan.limit > 0 ? plan.span / plan.limit : 0;
    if (!(plan.ceiling > current)) co_return;
    for (std::uint32_t tick = 1; tick <= plan.limit; ++tick) {
      co_await sleep_for(plan.interval);
      std::lock_guard lock(state->mutex);
      if (state->stopped) co_return;
      current = std::max(current, plan.base + std::min(tick * step, plan.span));
      report_progress(app, "init", current, running_message);
      if (!(plan.ceiling > current)) co_return;
    }
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Counts the relays whose streams have ended. The relays are detached at
// once, so that nothing joins a thread that waits for the child's streams:
// this count tells the step when every line has been handed on.
struct RelaysEnded {
  net::AsyncCondition changed;
  int ended = 0;           // guarded by changed.mutex()
  bool gave_up = false;    // guarded by changed.mutex()
};

std::function<void()> count_end(std::shared_ptr<RelaysEnded> relays) {
  return [relays = std::move(relays)] { relays->changed.update([&] { ++relays->ended; }); };
}

// True once `count` relays have ended, false when `limit` passed first.
asio::awaitable<bool> relays_drained(std::shared_ptr<RelaysEnded> relays, int count,
                                     std::optional<std::chrono::milliseconds> limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (limit) {
    timer.expires_after(*limit);
    timer.async_wait([relays](const boost::system::error_code& expired) {
      if (!expired) relays->changed.update([&] { relays->gave_up = true; });
    });
  }
  co_await relays->changed.wait([&] { return relays->ended >= count || relays->gave_up; });
  timer.cancel();
  std::lock_guard lock(relays->changed.mutex());
  co_return relays->ended >= count;
}

// A second read end of each relayed stream, kept by the step to ask the pipe
// itself whether anything may still write to it: once the run has exited,
// what is left in a stream nobody holds is finite and the relay drains it,
// however long a busy machine takes; only a stream that something the run
// left behind still holds may stay open for good.
class StreamWatch {
 public:
  // The second read end of `pipe`, taken before the pipe goes to its relay;
  // invalid when no descriptor could be had.
  static platform::UniqueFd second_end(const platform::ReadPipe& pipe) {
    return platform::UniqueFd(::fcntl(pipe.fd(), F_DUPFD_CLOEXEC, 0));
  }
  // Only for a stream whose relay started: a read end kept for a stream
  // nobody reads would leave the run blocked on a full pipe. An invalid one
  // counts the stream as held.
  void keep(platform::UniqueFd read_end) {
    if (read_end.valid()) read_ends_.push_back(std::move(read_end));
    else unknown_ = true;
  }
  // True when no stream has a writer left (the pipe reports the hang-up
  // with its data still unread).
  bool writers_gone() const {
    if (unknown_) return false;
    for (const auto& end : read_ends_) {
      pollfd p{end.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLHUP)) return false;
    }
    return true;
  }

 private:
  std::vector<platform::UniqueFd> read_ends_;
  bool unknown_ = false;
};

// The five line feeds that answer the init run's questions with their
// defaults; a child that does not read them is no error.
void feed_init_stdin(shell::App& app, platform::WritePipe pipe) {
  asio::post(app.runtime().blocking_pool(), [pipe = std::make_shared<platform::WritePipe>(std::move(pipe))] {
    platform::SigpipeBlock no_sigpipe;
    (void)pipe->write_all(init_input);
    pipe->close();
  });
}

std::string duration_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "秒";
  return std::to_string(limit.count()) + "毫秒";
}

// One "env set" run. Nothing here fails the step.
asio::awaitable<void> run_env_set(shell::App& app, const ZoduzSettings& settings, std::string executable,
                                  std::string name, std::string value) {
  platform::SpawnOptions options;
  options.env = child_environment(env_set_run_changes());
  options.in = platform::Stdio::inherit;
  options.out = platform::Stdio::pipe;
  options.err = platform::Stdio::pipe;
  auto child = platform::Child::spawn({executable, "env", "set", name, value}, std::move(options));
  if (!child) co_return;

  const RelayConfig relay{"[kestro env set " + name + "] ", "DEBUG", true, settings.relay_line_limit};
  if (auto out = child->take_stdout())
    if (auto r = pipe_output_to_log(app, std::move(*out), relay)) r->detach();
  if (auto err = child->take_stderr())
    if (auto r = pipe_output_to_log(app, std::move(*err), relay)) r->detach();

  auto exit_in_time = await_exit(*child, settings.env_set_timeout);  // named: see init_zoduz
  auto waited = co_await std::move(exit_in_time);
  if (!waited) {
    report_log(app, "DEBUG", "等待 env set " + name + " 命令完成失败: " + waited.error());
  } else if (!*waited) {
    report_log(app, "DEBUG", "设置环境变量 " + name + " 超时（" + duration_text(settings.env_set_timeout) + "），已跳过");
    (void)child->kill();
    auto killed = await_exit(*child);
    (void)co_await std::move(killed);
  } else if (!(*waited)->success()) {
    report_log(app, "DEBUG", "设置环境变量 " + name + " 失败，退出码: " + exit_code_text(**waited));
  }
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> init_zoduz(shell::App& app, const ZoduzSettings& settings,
                                                             std::string executable, double band_start,
                                                             double band_end) {
  const double range = band_end - band_start;
  const double ceiling = band_start + 0.9 * range;
  const double p1 = band_start + 0.1 * range;
  const double p2 = std::max(p1, band_start + 0.2 * range);

  KESTRO_CO_TRY_VOID(emit_zoduz_progress(app, "init", p1, "步骤 1/2: 准备执行 init 命令..."));
  KESTRO_CO_TRY_VOID(send_log(app, "INFO", "Kestro 未初始化，开始执行初始化"));
  KESTRO_CO_TRY_VOID(emit_zoduz_progress(app, "init", p2, running_message));

  platform::SpawnOptions options;
  options.env = child_environment(init_run_changes());
  options.in = platform::Stdio::pipe;
  options.out = platform::Stdio::pipe;
  options.err = platform::Stdio::pipe;
  auto child = platform::Child::spawn({executable, "init", "--defaults", "--accept-security"}, std::move(options));
  if (!child) co_return std::unexpected("启动 init 命令失败: " + child.error());

  if (auto input = child->take_stdin()) feed_init_stdin(app, std::move(*input));
  auto out = child->take_stdout();
  if (!out) co_return std::unexpected(std::string("无法获取 stdout"));
  auto err = child->take_stderr();
  if (!err) co_return std::unexpected(std::string("无法获取 stderr"));

  ProgressTicker ticker;
  ticker.start(app, {p2, ceiling - p2, ceiling, settings.init_tick_limit, settings.init_tick_interval});
  const RelayConfig out_config{"[kestro init] ", "INFO", false, settings.relay_line_limit};
  const RelayConfig err_config{"[kestro init] ", "ERROR", false, settings.relay_line_limit};
  auto relays_ended = std::make_shared<RelaysEnded>();
  StreamWatch streams;
  int started = 0;
  auto start_relay = [&](platform::ReadPipe pipe, const RelayConfig& config) {
    platform::UniqueFd read_end = StreamWatch::second_end(pipe);
    if (auto relay = pipe_output_to_log(app, std::move(pipe), config, count_end(relays_ended))) {
      relay->detach();
      ++started;
      streams.keep(std::move(read_end));
    }
  };
  start_relay(std::move(*out), out_config);
  start_relay(std::move(*err), err_config);

  // The exit is awaited without holding a thread, so that quitting the
  // application meanwhile does not wait for the child.
  auto exited = await_exit(*child);  // named: gcc 12 mishandles temporaries in a co_await
  auto status = co_await std::move(exited);
  ticker.stop();
  if (!status) co_return std::unexpected("等待 init 命令完成失败: " + status.error());
  // Every line the child wrote reaches the pages before the step's verdict,
  // unless something it left running holds its streams: then the step goes
  // on after the grace and the relays stay with the streams. Streams that
  // nobody holds any more are drained to their end, however long it takes.
  std::optional<std::chrono::milliseconds> grace;
  if (!streams.writers_gone()) grace = settings.init_output_grace;
  auto drain = relays_drained(relays_ended, started, grace);
  if (!co_await std::move(drain)) spdlog::warn("init 命令已退出，但它的输出仍被其他进程占用，不再等待");

  if (!(*status)->success()) {
    std::string failure = "init 命令执行失败，退出码: " + exit_code_text(**status);
    report_progress(app, "init", band_start + 0.5 * range, failure);
    co_return std::unexpected(std::move(failure));
  }

  KESTRO_CO_TRY_VOID(emit_zoduz_progress(app, "init", band_end, "init 命令执行成功"));
  KESTRO_CO_TRY_VOID(send_log(app, "INFO", "kestro init 命令执行成功"));
  KESTRO_CO_TRY_VOID(send_log(app, "DEBUG", "设置 ZoDuz 代理环境变量，禁用系统代理"));

  static const std::array<std::pair<const char*, const char*>, 4> proxy_settings{{
      {"HTTP_PROXY", ""},
      {"HTTPS_PROXY", ""},
      {"ALL_PROXY", ""},
      {"NO_PROXY", "*"},
  }};
  for (const auto& [name, value] : proxy_settings) {
    std::string variable = name;
    std::string text = value;
    co_await run_env_set(app, settings, executable, std::move(variable), std::move(text));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace kestro::zoduz
