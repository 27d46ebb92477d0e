/*
 * Turns a libcurl transfer into one of three results for a coroutine: a whole body in memory, a
 * body pushed into a caller's sink, or a stream the caller pulls from. Each path settles the proxy
 * first, then starts the transfer with an events object that takes the head and the body on the
 * transfer thread. For a stream that object is a mutex-guarded channel: on_body() fills it,
 * HttpStream::next() empties it, and a full channel pauses the transfer until next() wakes it. The
 * channel outlives the transfer's end, so queued pieces are still read before the end or the error
 * shows.
 */
#include "net/http_client.hpp"

#include <boost/asio/post.hpp>
#include <deque>

#include "net/async_condition.hpp"
#include "net/curl_transfer.hpp"
#include "net/proxy_choice.hpp"
#include "net/status_text.hpp"

namespace kestro::net {
namespace {

// Folds only ASCII A to Z, so the result does not depend on the locale; other bytes must match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Collects the whole body.
class BufferEvents final : public detail::TransferEvents {
 public:
  std::expected<void, std::string> on_head(const ResponseHead&) override { return {}; }
  // Takes every piece, so this transfer never pauses and `body` grows to the size of the response.
  std::expected<bool, std::string> on_body(std::string_view piece) override {
    body.append(piece);
    return true;
  }
  std::string body;
};

// Hands the body to a caller's sink.
class SinkEvents final : public detail::TransferEvents {
 public:
  explicit SinkEvents(BodySink sink) : sink_(std::move(sink)) {}
  std::expected<void, std::string> on_head(const ResponseHead& head) override {
    // Noted before the sink's own on_head runs, so on_progress has the total even when the sink
    // sets no on_head.
    total_ = head.content_length();
    if (sink_.on_head) return sink_.on_head(head);
    return {};
  }
  std::expected<bool, std::string> on_body(std::string_view piece) override {
    if (sink_.on_data) {
      // A refused piece returns here, before it is counted or reported as progress.
      if (auto written = sink_.on_data(piece); !written) return std::unexpected(std::move(written).error());
    }
    received_ += piece.size();
    if (sink_.on_progress) sink_.on_progress(received_, total_);
    return true;
  }

 private:
  BodySink sink_;
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> total_;
};

}  // namespace

namespace detail {

// The bounded buffer between a transfer thread and the coroutine reading it.
struct StreamChannel final : TransferEvents {
  explicit StreamChannel(std::size_t capacity) : capacity(capacity) {}

  const std::size_t capacity;
  AsyncCondition changed;
  // Guarded by changed.mutex():
  std::optional<ResponseHead> head;
  std::deque<std::string> pieces;
  // Sum of the sizes in `pieces`; every push and pop must adjust it under the same lock.
  std::size_t buffered = 0;
  bool transfer_waiting = false;  // refused a piece for want of room
  bool finished = false;
  std::optional<HttpError> error;

  // Set once before the reader can see the channel. Weak: the transfer
  // holds the channel, and the loop holds the transfer while it runs.
  std::weak_ptr<TransferControl> control;

  std::expected<void, std::string> on_head(const ResponseHead& received) override {
    changed.update([&] { head = received; });
    return {};
  }

  std::expected<bool, std::string> on_body(std::string_view piece) override {
    bool taken = false;
    changed.update([&] {
      // Tests the fill before the piece is added, so a piece is taken whole or not at all and may
      // overshoot. With capacity 1000 and 900 buffered, a piece of 400 is taken and leaves 1300;
      // the next one is refused.
      if (buffered >= capacity) {
        transfer_waiting = true;
        return;
      }
      pieces.emplace_back(piece);
      buffered += piece.size();
      taken = true;
    });
    return taken;
  }

  bool has_room() override {
    std::lock_guard lock(changed.mutex());
    return buffered < capacity;
  }

  // Keeps a head that on_head() already stored and uses the result's head only when there was
  // none. After a failure both `head` and `error` can be set: open() then still succeeds and
  // next() reports the error.
  void finish(std::expected<ResponseHead, HttpError> result) {
    changed.update([&] {
      finished = true;
      if (!result) {
        error = std::move(result).error();
      } else if (!head) {
        head = std::move(*result);
      }
    });
  }

  void cancel() {
    if (auto running = control.lock()) running->cancel();
  }
};

}  // namespace detail

void HttpHeaders::add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

// The view points into the stored entry, so it must not be used after the headers are changed or
// destroyed.
std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ResponseHead::content_length() const {
  auto text = headers.get("Content-Length");
  // The largest 64-bit value has 20 digits; longer text is refused even if it only has leading
  // zeros.
  if (!text || text->empty() || text->size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying, so `value` cannot wrap. After 1844674407370955161 a digit 5 just
    // fits and gives UINT64_MAX, while for a digit 6 the bound drops to 1844674407370955160 and
    // the text is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::expected<void, std::string> require_success_status(const ResponseHead& head) {
  if (head.status >= 200 && head.status <= 299) return {};
  return std::unexpected("HTTP status " + status_text(head.status));
}

std::string_view to_string(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::bad_url:
      return "bad url";
    case HttpErrorKind::bad_request:
      return "bad request";
    case HttpErrorKind::connect:
      return "connect";
    case HttpErrorKind::timeout:
      return "timeout";
    case HttpErrorKind::tls:
      return "tls";
    case HttpErrorKind::redirect_refused:
      return "redirect refused";
    case HttpErrorKind::too_many_redirects:
      return "too many redirects";
    case HttpErrorKind::http:
      return "http";
    case HttpErrorKind::protocol:
      return "protocol";
    case HttpErrorKind::write:
      return "write";
    case HttpErrorKind::cancelled:
      return "cancelled";
  }
  return "unknown";
}

HttpStream::HttpStream(std::shared_ptr<detail::StreamChannel> channel, ResponseHead head)
    : channel_(std::move(channel)), head_(std::move(head)) {}

// Leaves the source without a channel, so its destructor cancels nothing and its next() reports
// `cancelled`.
HttpStream::HttpStream(HttpStream&&) noexcept = default;

HttpStream& HttpStream::operator=(HttpStream&& other) noexcept {
  if (this != &other) {
    // Dropping the old channel pointer would not stop its transfer, which the event loop keeps
    // alive, so it is cancelled first.
    cancel();
    channel_ = std::move(other.channel_);
    head_ = std::move(other.head_);
  }
  return *this;
}

HttpStream::~HttpStream() { cancel(); }

void HttpStream::cancel() {
  if (channel_) channel_->cancel();
}

// Meant for one reader at a time: a second waiter that finds its piece already taken would return
// an empty optional, which reads as the end of the body.
asio::awaitable<std::expected<std::optional<std::string>, HttpError>> HttpStream::next() {
  // This copy keeps the channel alive across the wait, even if the stream is moved from or
  // destroyed meanwhile.
  auto channel = channel_;
  if (!channel) co_return std::unexpected(HttpError{HttpErrorKind::cancelled, "Request cancelled", head_.status});
  co_await channel->changed.wait([&] { return !channel->pieces.empty() || channel->finished; });
  std::optional<std::string> piece;
  bool wake_transfer = false;
  std::optional<HttpError> error;
  {
    std::lock_guard lock(channel->changed.mutex());
    if (!channel->pieces.empty()) {
      piece = std::move(channel->pieces.front());
      channel->pieces.pop_front();
      channel->buffered -= piece->size();
      // Wake the transfer once there is room again; a piece may have taken
      // the buffer past its capacity, so one pop is not always enough.
      if (channel->transfer_waiting && channel->buffered < channel->capacity) {
        channel->transfer_waiting = false;
        wake_transfer = true;
      }
    } else if (channel->error) {
      // Reached only once the queue is empty, and copied rather than moved, so later calls report
      // the same error.
      error = channel->error;
    }
  }
  // Done after the lock is released, because has_room() takes the same mutex.
  if (auto running = channel->control.lock(); wake_transfer && running) running->wake();
  if (error) co_return std::unexpected(std::move(*error));
  co_return piece;
}

asio::awaitable<std::expected<std::string, HttpError>> HttpStream::read_all() {
  std::string body;
  for (;;) {
    auto piece = co_await next();
    // An error discards what was gathered so far; the caller gets no partial body.
    if (!piece) co_return std::unexpected(std::move(piece).error());
    if (!*piece) co_return body;
    body += **piece;
  }
}

HttpClient::HttpClient(util::Runtime& runtime) : runtime_(&runtime) {}

namespace {

// The desktop's resolver may consult an outside party (a PAC script): it is
// asked on the pool, never on a thread that serves others.
asio::awaitable<void> decide_proxy(util::Runtime& runtime, HttpRequest& request) {
  // Tests whether a proxy is set, not its text: an empty string means a direct connection and is
  // kept.
  if (request.proxy || decided_at_once(request.url)) co_return;
  auto decide = [url = request.url] { return proxy_for(url); };
  request.proxy = co_await runtime.run_blocking(std::move(decide));
}

}  // namespace

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::fetch(HttpRequest request) {
  co_await decide_proxy(*runtime_, request);
  auto events = std::make_shared<BufferEvents>();
  auto head = co_await detail::transfer(std::move(request), events);
  if (!head) co_return std::unexpected(std::move(head).error());
  HttpResponse response;
  static_cast<ResponseHead&>(response) = std::move(*head);
  // Can be moved out without a lock, since the transfer reports its result only after the last
  // event.
  response.body = std::move(events->body);
  co_return response;
}

asio::awaitable<std::expected<ResponseHead, HttpError>> HttpClient::fetch_to(HttpRequest request, BodySink sink) {
  co_await decide_proxy(*runtime_, request);
  co_return co_await detail::transfer(std::move(request), std::make_shared<SinkEvents>(std::move(sink)));
}

asio::awaitable<std::expected<HttpStream, HttpError>> HttpClient::open(HttpRequest request, StreamOptions options) {
  co_await decide_proxy(*runtime_, request);
  // At least 1, since a capacity of 0 would refuse every piece and never have room.
  auto channel = std::make_shared<detail::StreamChannel>(std::max<std::size_t>(options.max_buffered, 1));
  auto executor = co_await asio::this_coro::executor;
  channel->control = detail::start_transfer(asio::query(executor, asio::execution::context), std::move(request),
                                            channel, [weak = std::weak_ptr(channel)](detail::TransferResult result) {
                                              if (auto held = weak.lock()) held->finish(std::move(result));
                                            });
  // Built before the wait so that its destructor cancels the transfer if this coroutine is
  // destroyed while waiting or returns an error.
  HttpStream stream(channel, ResponseHead{});
  co_await channel->changed.wait([&] { return channel->head.has_value() || channel->finished; });
  std::lock_guard lock(channel->changed.mutex());
  if (!channel->head) {
    if (channel->error) co_return std::unexpected(*channel->error);
    co_return std::unexpected(HttpError{HttpErrorKind::protocol, "HTTP protocol error: no response", 0});
  }
  stream.head_ = *channel->head;
  co_return std::move(stream);
}

}  // namespace kestro::net
