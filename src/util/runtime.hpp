// The asynchronous run time: a few worker threads, each running an io_context
// of its own, for coroutines and sockets, and a separate pool for blocking
// work (libcurl transfers, unzip, large copies) that coroutines await.
//
// Threads that share one io_context contend for its scheduler and reactor on
// every completion, so each worker has its own context: a connection lives on
// one of them (worker_executors()) and the busy paths never meet. Work that
// belongs to nobody in particular (spawn(), executor(), io()) runs on the
// first worker's context, in the order it was posted. State shared across
// contexts is reached through strands or util::AsyncMutex, which resume a
// waiter through its own executor.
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

  // The first worker's context: where work of nobody in particular runs.
  asio::io_context& io() { return *contexts_.front(); }
  asio::any_io_executor executor() { return io().get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // One executor per worker, each run by that worker's thread alone (the
  // first is executor()). A server hands its connections round these.
  const std::vector<asio::any_io_executor>& worker_executors() const { return worker_executors_; }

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

  // An io_context whose pending handlers can be dropped while every other
  // context is still whole (see shutdown()).
  class WorkerContext : public asio::io_context {
   public:
    WorkerContext() : asio::io_context(1) {}
    void drop_pending() { shutdown(); }
  };
  // The blocking pool, whose queued jobs can be dropped in the same way.
  class BlockingPool : public asio::thread_pool {
   public:
    explicit BlockingPool(unsigned threads) : asio::thread_pool(threads) {}
    void drop_pending() { shutdown(); }
  };

  // Declared first, so destroyed last: a dropped task may hold a timer or a
  // socket of any context, or work for the pool.
  std::vector<std::unique_ptr<WorkerContext>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<asio::any_io_executor> worker_executors_;
  BlockingPool blocking_;
  std::vector<std::thread> workers_;
  std::function<void(const std::string&)> on_uncaught_;
  bool stopped_ = false;
};

}  // namespace kestro::util
