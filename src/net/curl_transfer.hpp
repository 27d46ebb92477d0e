// libcurl transfers, all driven by one event-loop thread through a multi
// handle, so a stalled or endless transfer costs a socket and never a thread
// of the run time. Internal to the HTTP client.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace kestro::net::detail {

// What a running transfer reports. Called on the transfer thread, one call at
// a time: these must not block, or every other transfer waits too.
class TransferEvents {
 public:
  virtual ~TransferEvents() = default;
  // The final response's head; an error refuses the response.
  virtual std::expected<void, std::string> on_head(const ResponseHead& head) = 0;
  // A piece of the body: true when taken, false when there is no room now
  // (the transfer pauses until TransferControl::wake() and has_room()), an
  // error to stop the transfer.
  virtual std::expected<bool, std::string> on_body(std::string_view piece) = 0;
  virtual bool has_room() { return true; }
};

using TransferResult = std::expected<ResponseHead, HttpError>;

// The caller's hold on a running transfer; safe from any thread.
class TransferControl {
 public:
  virtual ~TransferControl() = default;
  // Ends the transfer soon, also before its head has arrived; it then
  // finishes with kind `cancelled`.
  virtual void cancel() = 0;
  // The events have room again: a paused transfer goes on.
  virtual void wake() = 0;
};

// Starts `request` on the transfer thread. `done` is called there exactly
// once with the final head or the error, after the last event. When `owner`
// (the awaiting coroutine's io_context) shuts down, its unfinished transfers
// are cancelled and waited for, so none outlives the context it reports to.
std::shared_ptr<TransferControl> start_transfer(asio::execution_context& owner, HttpRequest request,
                                                std::shared_ptr<TransferEvents> events,
                                                std::function<void(TransferResult)> done);

// Runs `request` and resumes the calling coroutine on its own executor with
// the result.
asio::awaitable<TransferResult> transfer(HttpRequest request, std::shared_ptr<TransferEvents> events);

}  // namespace kestro::net::detail
