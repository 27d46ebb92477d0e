// Hopping to the main loop from a coroutine: window operations run there.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "shell/app.hpp"
#include "util/asio.hpp"

namespace kestro::shell {

// Runs `fn` on the main loop and resumes the awaiting coroutine on its own
// executor with the result (or the exception `fn` threw).
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_main(App& app, F fn) {
  using R = std::invoke_result_t<F>;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<R>, int, R>> result;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        app.post_main([&, h] {
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              result.emplace(0);
            } else {
              result.emplace(fn());
            }
          } catch (...) {
            error = std::current_exception();
          }
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, std::move(*h));
        });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// Waits without holding a thread.
inline asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace kestro::shell
