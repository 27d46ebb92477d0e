// The asynchronous run time: one io_context run by a few worker threads for
// coroutines and sockets, and a separate pool for blocking work (libcurl
// transfers, unzip, large copies) that coroutines await.
#pragma once

#include "util/asio.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace kestro::util {

namespace asio = boost::asio;

class Runtime {
 public:
  explicit Runtime(unsigned workers = 4, unsigned blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Starts a task nobody awaits. An exception escaping it is reported through
  // `on_uncaught` (by default one line on standard error) and ends only that task.
  void spawn(asio::awaitable<void> task);
  void set_uncaught_handler(std::function<void(const std::string&)> handler);

  // Runs `f` on the blocking pool and resumes the awaiting coroutine on its
  // own executor with the result (or the exception `f` threw).
  template <class F>
  asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
    using R = std::invoke_result_t<F>;
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
      co_await hop(blocking_, [&] {
        try {
          f();
        } catch (...) {
          error = std::current_exception();
        }
      });
      if (error) std::rethrow_exception(error);
    } else {
      std::optional<R> result;
      co_await hop(blocking_, [&] {
        try {
          result.emplace(f());
        } catch (...) {
          error = std::current_exception();
        }
      });
      if (error) std::rethrow_exception(error);
      co_return std::move(*result);
    }
  }

  // Stops the workers and waits for them; pending tasks are dropped.
  void shutdown();

 private:
  // Runs `work` on `pool`, then resumes the awaiting coroutine on its executor.
  template <class Pool, class Work>
  static auto hop(Pool& pool, Work work) {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&pool, work = std::move(work)](auto handler) mutable {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          asio::post(pool, [work = std::move(work), h]() mutable {
            work();
            auto ex = asio::get_associated_executor(*h);
            asio::post(ex, std::move(*h));
          });
        },
        asio::use_awaitable);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  std::function<void(const std::string&)> on_uncaught_;
  bool stopped_ = false;
};

}  // namespace kestro::util
