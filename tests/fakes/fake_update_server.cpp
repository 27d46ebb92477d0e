/*
 * Answers the manifest and release routes with replies a test can change while the server runs.
 * The setters replace a reply under the mutex in Shared, and the route handlers copy it out under
 * the same mutex, so a request keeps the reply it began with. A held reply parks its coroutine on
 * a timer listed in Shared; the destructor marks Shared as closing, cancels those timers and then
 * stops the server.
 */
#include "fakes/fake_update_server.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace kestro::fakes {

struct FakeUpdateServer::Shared {
  std::mutex mutex;
  ScriptedReply manifest{200, "{}", "application/json"};
  ScriptedReply release;
  bool closing = false;
  std::vector<std::shared_ptr<asio::steady_timer>> holds;
};

namespace {

net::Handler scripted(std::shared_ptr<FakeUpdateServer::Shared> shared, ScriptedReply FakeUpdateServer::Shared::*which);

}  // namespace

FakeUpdateServer::FakeUpdateServer() : shared_(std::make_shared<Shared>()) {
  // The member pointer picks the reply at each request, so one handler serves both routes and sees
  // what the setters change later.
  http_.add(net::http::verb::get, manifest_route, scripted(shared_, &Shared::manifest));
  http_.add(net::http::verb::get, release_route, scripted(shared_, &Shared::release));
  if (auto started = http_.start(); !started) throw std::runtime_error("fake update server: " + started.error());
}

FakeUpdateServer::~FakeUpdateServer() {
  {
    std::lock_guard lk(shared_->mutex);
    // Set under the lock: a request that takes the mutex later does not park, and one that parked
    // earlier is already in `holds`.
    shared_->closing = true;
    // Posted to the timer's own executor, since a timer must not be used from two threads at once.
    for (auto& timer : shared_->holds) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
  // The held requests end now; their timers go while their loop still exists.
  http_.stop();
  std::lock_guard lk(shared_->mutex);
  shared_->holds.clear();
}

void FakeUpdateServer::set_manifest(ScriptedReply reply) {
  std::lock_guard lk(shared_->mutex);
  shared_->manifest = std::move(reply);
}

void FakeUpdateServer::set_release(ScriptedReply reply) {
  std::lock_guard lk(shared_->mutex);
  shared_->release = std::move(reply);
}

std::string FakeUpdateServer::manifest_for(const std::string& version, const std::string& signature,
                                           const util::Json& extra) const {
  util::Json manifest = {{"version", version},
                         {"platforms", {{"linux-x86_64", {{"url", release_url()}, {"signature", signature}}}}}};
  // A key that is already there, such as "platforms", is replaced whole, not merged deeper.
  for (const auto& [key, value] : extra.items()) manifest[key] = value;
  return manifest.dump();
}

namespace {

net::Handler scripted(std::shared_ptr<FakeUpdateServer::Shared> shared, ScriptedReply FakeUpdateServer::Shared::*which) {
  return [shared, which](net::Request) -> asio::awaitable<net::Response> {
    ScriptedReply reply;
    std::shared_ptr<asio::steady_timer> hold;
    {
      std::lock_guard lk(shared->mutex);
      reply = (*shared).*which;
      if (reply.hold && !shared->closing) {
        hold = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::hours(1));
        shared->holds.push_back(hold);
      }
    }
    if (hold) {
      boost::system::error_code ec;
      // The cancellation arrives in `ec`; without redirect_error it would be thrown out of the
      // handler.
      co_await hold->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    net::Response r;
    r.status = static_cast<net::http::status>(reply.status);
    r.headers.set(net::http::field::content_type, reply.content_type);
    if (reply.piece_size == 0) {
      r.body = std::move(reply.body);
      co_return r;
    }
    r.stream = [reply](net::StreamWriter& out) -> asio::awaitable<std::expected<void, std::string>> {
      std::size_t sent = 0;
      while (sent < reply.body.size()) {
        if (sent >= reply.break_after) co_return std::unexpected(std::string("broken off on purpose"));
        // A body of 10 with piece_size 4 and break_after 6 goes out as 4 and then 2 bytes, and the
        // next round breaks off.
        const std::size_t n = std::min({reply.piece_size, reply.body.size() - sent, reply.break_after - sent});
        if (!co_await out.write(std::string_view(reply.body).substr(sent, n))) co_return std::expected<void, std::string>{};
        sent += n;
      }
      co_return std::expected<void, std::string>{};
    };
    co_return r;
  };
}

}  // namespace

}  // namespace kestro::fakes
