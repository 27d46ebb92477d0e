// The end of a start-up as the start-up view sees it: the first
// `zoduz-progress` event with stage "complete".
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"

namespace kestro::bench {

// Listens from construction on; resolves once, with that event's message.
class CompleteEvent {
 public:
  explicit CompleteEvent(shell::App& app) {
    auto state = state_;
    app.events().listen("zoduz-progress", shell::EventTarget::any(), [state](const std::string& payload) {
      const auto event = nlohmann::json::parse(payload, nullptr, false);
      if (!event.is_object() || event.value("stage", "") != "complete") return;
      if (!state->said.exchange(true)) state->message.set_value(event.value("message", ""));
    });
    future_ = state_->message.get_future();
  }

  // None when the event has not come within `guard`.
  std::optional<std::string> wait(std::chrono::seconds guard) {
    if (future_.wait_for(guard) != std::future_status::ready) return std::nullopt;
    return future_.get();
  }

 private:
  // Shared with the listener, which may outlive this object inside the app.
  struct State {
    std::atomic<bool> said{false};
    std::promise<std::string> message;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::future<std::string> future_;
};

}  // namespace kestro::bench
