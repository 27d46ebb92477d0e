/*
 * Runs two scripted POST routes on a local HTTP server and posts callbacks to a URL the test
 * gives. The routes share one handler: under its route's lock it records the request and copies
 * the current answer with its hold, then replies without the lock, so a test can change the script
 * while a reply waits. A hold is an async mutex that the route itself keeps locked; a new answer,
 * a release or the destructor unlocks it. Callback posts run on a separate client runtime, while
 * the calling thread blocks for the result.
 */
#include "fakes/fake_gateway.hpp"

#include <future>
#include <stdexcept>

#include "net/http_client.hpp"
#include "util/runtime.hpp"

namespace kestro::fakes {
namespace {

// Folds ASCII letters alone, without regard to the locale, so "X-Id" equals "x-id" and other bytes
// must match exactly.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Waits until `held` is let go; passing it on at once lets every other
// reply held by it through as well.
asio::awaitable<void> wait_at(std::shared_ptr<util::AsyncMutex> held) {
  // No hold was set, or it was already let go when the request came in, so the reply goes on
  // without waiting.
  if (!held) co_return;
  auto passed = co_await held->lock();
}

}  // namespace

// The gateway's own client for its posts to the callback server.
struct FakeGateway::Client {
  util::Runtime runtime{1, 1};
  net::HttpClient http{runtime};
};

std::optional<std::string> GatewayRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (same_name(key, name)) return value;
  return std::nullopt;
}

// The routes are in place before the server starts, so no early request can miss them. A failed
// start throws, and the fake never exists half made.
FakeGateway::FakeGateway() : client_(std::make_unique<Client>()) {
  add_route(gateway_webhook_route, webhook_);
  add_route(gateway_completions_route, completions_);
  if (auto started = http_.start(); !started) throw std::runtime_error("fake gateway: " + started.error());
}

FakeGateway::~FakeGateway() {
  // Let go before the server stops: nobody would be left to end the hold of a reply that still
  // waits.
  release_held();
  http_.stop();
}

// Replies that wait under the old answer already have their copy of it and go out with that;
// requests recorded after this call get the new answer and its new hold.
void FakeGateway::Route::set_answer(GatewayAnswer next) {
  std::lock_guard lock(mutex);
  // The exchange empties `held`, so a later release() can't unlock the same mutex a second time.
  if (auto previous = std::exchange(held, nullptr)) previous->unlock();
  if (next.hold != GatewayAnswer::Hold::none) {
    held = std::make_shared<util::AsyncMutex>();
    // Succeeds at once, since nobody else has this new mutex yet. It then stays locked with no
    // reply owning it until set_answer() or release() unlocks it.
    held->try_lock();
  }
  answer = std::move(next);
}

// The answer keeps its `hold` value, but with `held` empty later requests pass straight through
// until the next set_answer().
void FakeGateway::Route::release() {
  std::lock_guard lock(mutex);
  if (auto previous = std::exchange(held, nullptr)) previous->unlock();
}

void FakeGateway::release_held() {
  webhook_->release();
  completions_->release();
}

void FakeGateway::add_route(const char* path, std::shared_ptr<Route> route) {
  // The handler shares ownership of the route, so the route lives as long as a handler can use it.
  http_.add(net::http::verb::post, path, [route](net::Request request) -> asio::awaitable<net::Response> {
    GatewayRequest seen;
    for (const auto& field : request.headers)
      seen.headers.emplace_back(std::string(net::to_std_view(field.name_string())),
                                std::string(net::to_std_view(field.value())));
    seen.body = std::move(request.body);
    GatewayAnswer answer;
    std::shared_ptr<util::AsyncMutex> held;
    {
      // Answer and hold are copied in one locked step so that they belong together. The lock ends
      // with this block, before the first co_await, so set_answer() and release() are not blocked
      // by a waiting reply.
      std::lock_guard lock(route->mutex);
      route->requests.push_back(std::move(seen));
      answer = route->answer;
      held = route->held;
    }
    using Hold = GatewayAnswer::Hold;
    if (answer.hold == Hold::before_head) co_await wait_at(held);
    net::Response response;
    response.status = static_cast<net::http::status>(answer.status);
    if (!answer.content_type.empty()) response.headers.set(net::http::field::content_type, answer.content_type);
    if (!answer.location.empty()) response.headers.set(net::http::field::location, answer.location);
    // Without pieces the body goes out whole, and neither `cut` nor a hold after the first piece
    // has an effect.
    if (answer.pieces.empty()) {
      response.body = std::move(answer.body);
      co_return response;
    }
    // A before_head hold was already waited for above; clearing it leaves the stream without a
    // wait.
    if (answer.hold != Hold::after_first_piece) held = nullptr;
    response.stream = [pieces = answer.pieces, held, cut = answer.cut](
                          net::StreamWriter& writer) -> asio::awaitable<std::expected<void, std::string>> {
      bool first = true;
      for (const auto& piece : pieces) {
        // With pieces "a", "b" and "c", "a" goes out at once and "b" waits for the release; "c"
        // then finds the mutex free. A single piece never waits.
        if (!std::exchange(first, false)) co_await wait_at(held);
        // A failed write ends the stream as a normal end, before `cut` is looked at.
        if (!co_await writer.write(piece)) co_return std::expected<void, std::string>{};
      }
      if (cut) co_return std::unexpected(std::string("connection cut on purpose"));
      co_return std::expected<void, std::string>{};
    };
    co_return response;
  });
}

void FakeGateway::answer_webhook(GatewayAnswer answer) { webhook_->set_answer(std::move(answer)); }

void FakeGateway::answer_completions(GatewayAnswer answer) { completions_->set_answer(std::move(answer)); }

std::vector<GatewayRequest> FakeGateway::webhook_requests() const {
  std::lock_guard lock(webhook_->mutex);
  return webhook_->requests;
}

std::vector<GatewayRequest> FakeGateway::completions_requests() const {
  std::lock_guard lock(completions_->mutex);
  return completions_->requests;
}

// Blocks the calling thread until the fetch ends. A reply with an error status still counts as a
// CallbackReply; the error text is for a fetch that got no response.
std::expected<CallbackReply, std::string> FakeGateway::post_callback(
    const std::string& url, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = url;
  // A redirect comes back to the test as the reply itself instead of being followed.
  request.redirects = net::RedirectPolicy::none;
  request.headers.add("Content-Type", "application/json");
  for (auto& [name, value] : headers) request.headers.add(std::move(name), std::move(value));
  request.body = std::move(body);

  // Shared with the task, which may still be unwinding when the answer is read.
  auto done = std::make_shared<std::promise<std::expected<CallbackReply, std::string>>>();
  auto result = done->get_future();
  // The lambda takes what it needs as parameters, not captures: parameters are kept in the
  // coroutine's frame, while the lambda object is gone once this statement ends.
  asio::co_spawn(
      client_->runtime.io(),
      [](net::HttpClient& http, net::HttpRequest request,
         std::shared_ptr<std::promise<std::expected<CallbackReply, std::string>>> done) -> asio::awaitable<void> {
        auto response = co_await http.fetch(std::move(request));
        if (!response) {
          done->set_value(std::unexpected(response.error().text));
          co_return;
        }
        done->set_value(CallbackReply{response->status, std::move(response->body)});
      }(client_->http, std::move(request), done),
      asio::detached);
  return result.get();
}

}  // namespace kestro::fakes
