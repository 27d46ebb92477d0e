// One libcurl transfer, run to its end on the calling (blocking) thread.
// Internal to the HTTP client.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace kestro::net::detail {

// What a running transfer reports; called on the transfer's thread.
class TransferEvents {
 public:
  virtual ~TransferEvents() = default;
  // The final response's head; an error refuses the response.
  virtual std::expected<void, std::string> on_head(const ResponseHead& head) = 0;
  // A piece of the body: true when taken, false when there is no room now
  // (the transfer pauses until has_room()), an error to stop the transfer.
  virtual std::expected<bool, std::string> on_body(std::string_view piece) = 0;
  virtual bool has_room() { return true; }
  virtual bool cancelled() { return false; }
};

// Wakes a transfer's thread from another thread, so it sees a cancellation or
// new room at once rather than at its next poll.
class TransferWaker {
 public:
  void wake();
  void attach(CURLM* multi);
  void detach();

 private:
  std::mutex mutex_;
  CURLM* multi_ = nullptr;
};

// Runs `request` to its end. Gives the final response's head, or the error.
std::expected<ResponseHead, HttpError> run_transfer(const HttpRequest& request, TransferEvents& events,
                                                    TransferWaker* waker);

}  // namespace kestro::net::detail
