// Small waits on the asynchronous run time, shared by the steps.
#pragma once

#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include "util/asio.hpp"

namespace kestro::zoduz {

// A timer sleep of the calling coroutine; no thread is blocked.
inline asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace kestro::zoduz
