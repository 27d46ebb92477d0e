// Whether the agent service answers, and the detached wait for the first
// answer of the service the launch started, which ends every start-up with
// one "complete" event or one failure.
#pragma once

#include <expected>
#include <string>

#include "platform/process.hpp"
#include "shell/app.hpp"
#include "util/asio.hpp"
#include "zoduz/zoduz_settings.hpp"

namespace kestro::zoduz {

// One GET of the service's root with the probe's time-out and no proxy.
// Any status below 500 is an answer, whoever gives it; the body is never
// read. Errors: "无法连接到 Kestro 服务: ..." and
// "Kestro 服务返回错误状态码: 503 Service Unavailable".
asio::awaitable<std::expected<void, std::string>> check_zoduz_health(shell::App& app, const ZoduzSettings& settings);

// Probes up to `health_attempts` times with `health_pause` between failures,
// moving "start" progress up from `start_progress`. An answer counts only
// when the port's listener runs as our account in our network namespace
// (core::runs_as_us): `service`, or the service that `service` launched,
// whatever its parent now. Another program's answer is none (its first one
// becomes a start-up notice). Ends with exactly one "complete" event at
// `end_progress` after the first answer of ours, or with a warning after the
// last attempt that the running service did not answer. Fails the start-up
// instead (fail_startup, no "complete"): as soon as `service` has ended with
// an exit code other than 0 or by a signal ("Kestro 服务已退出 (退出码 1)");
// when it exited 0 (a launcher) and nothing of ours answered by the last
// attempt ("Kestro 服务已退出 (退出码 0)"); and when the attempts run out
// while another program answers.
asio::awaitable<void> wait_zoduz_healthy(shell::App& app, ZoduzSettings settings, platform::Child service,
                                         double start_progress, double end_progress);

}  // namespace kestro::zoduz
