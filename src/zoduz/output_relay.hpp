// Relays of the agent service's output: every line a child writes to a
// piped stream becomes one `zoduz-log` line with its prefix and level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/pipe.hpp"
#include "shell/app.hpp"
#include "zoduz/zoduz_events.hpp"

namespace kestro::zoduz {

// How relay threads reach the application. The service's relays outlive
// the start-up and may outlive the application handle itself (the service
// keeps running while the application shuts down), so they send through
// this channel, which the application closes when it goes away.
class LogChannel {
 public:
  explicit LogChannel(shell::App& app) : app_(&app) {}
  // After close() lines are dropped without a word.
  SendResult forward(const core::ZoduzLogPayload& payload);
  void close();

 private:
  std::mutex mutex_;
  shell::App* app_;
};

// The application's channel, made on first use and closed with the application.
std::shared_ptr<LogChannel> log_channel(shell::App& app);

struct RelayConfig {
  std::string prefix;  // "[kestro app] ", "[kestro init] ", "[kestro env set NAME] "
  std::string level;   // "INFO", "ERROR", "DEBUG"
  bool trim = false;   // the `env set` relays trim and drop empty lines
  // A longer line goes out as several messages (ZoduzSettings::relay_line_limit).
  std::size_t max_line = SIZE_MAX;
};

// The message of one line as the child wrote it (its line end already
// removed), or none when the line is dropped. Bytes that are not UTF-8 are
// shown as U+FFFD: a stray byte must not silence the rest of the output.
std::optional<std::string> relay_message(const RelayConfig& config, std::string_view line);

// Unicode White_Space removed from both ends of UTF-8 text.
std::string trim_unicode_space(std::string_view text);

// Starts a relay on a thread of its own that reads `pipe` to its end; it never
// stops early, so the child can always write. `on_end` runs on that thread
// once the stream has ended. Join it or detach it.
std::expected<platform::LineRelay, std::string> pipe_output_to_log(shell::App& app, platform::ReadPipe pipe,
                                                                   RelayConfig config,
                                                                   std::function<void()> on_end = {});

}  // namespace kestro::zoduz
