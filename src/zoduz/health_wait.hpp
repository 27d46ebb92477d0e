// Whether the agent service answers, and the detached wait for its first
// answer that ends every start-up with one "complete" event.
#pragma once

#include <expected>
#include <string>

#include "shell/app.hpp"
#include "util/asio.hpp"
#include "zoduz/zoduz_settings.hpp"

namespace kestro::zoduz {

// One GET of the service's root with the probe's time-out and no proxy.
// Any status below 500 is an answer; the body is never read. Errors:
// "无法连接到 Kestro 服务: ..." and "Kestro 服务返回错误状态码: 503 Service Unavailable".
asio::awaitable<std::expected<void, std::string>> check_zoduz_health(shell::App& app, const ZoduzSettings& settings);

// Probes up to `health_attempts` times with `health_pause` between failures,
// moving "start" progress up from `start_progress`, and always ends with
// exactly one "complete" event at `end_progress`: after the first answer, or
// with a warning after the last failed probe. Never fails.
asio::awaitable<void> wait_zoduz_healthy(shell::App& app, ZoduzSettings settings, double start_progress,
                                         double end_progress);

}  // namespace kestro::zoduz
