// The agent service process that the launch started, held by the health wait
// so that the wait learns of its end the moment it happens (its pidfd becomes
// readable), not at the next probe and never by guessing from a timer. The
// process may be a launcher: one that exits 0 has handed the service on, so
// only a failing end (another exit code, a signal) cuts a wait short.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <exception>
#include <expected>
#include <string>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/async_condition.hpp"
#include "platform/process.hpp"
#include "util/asio.hpp"

namespace kestro::zoduz {

// The end of `child`, awaited on the calling coroutine's executor through
// the child's exit descriptor: no thread waits for it, and quitting drops
// the wait. None only when `limit` passes first. Fails with the system's text.
asio::awaitable<std::expected<std::optional<platform::ExitStatus>, std::string>> await_exit(
    platform::Child& child, std::optional<std::chrono::milliseconds> limit = std::nullopt);

class ServiceWatch {
 public:
  // Watches on `executor`, the one the watching coroutine runs on. Without a
  // descriptor to wait on (none left, say) the end is still seen, at the
  // next look.
  ServiceWatch(asio::any_io_executor executor, platform::Child service);
  ServiceWatch(ServiceWatch&&) = default;
  ServiceWatch& operator=(ServiceWatch&&) = default;
  // Stops watching. A service still running is left running: its handle is
  // released and it is reaped when it ends.
  ~ServiceWatch();

  pid_t pid() const { return pid_; }

  // The exit status once the process has ended.
  std::optional<platform::ExitStatus> ended();
  // The exit status once the process has ended other than with exit code 0.
  std::optional<platform::ExitStatus> failed();

  // The result of `work`, or nullopt as soon as the process has failed
  // first; `work` then finishes unheard, so it must own what it uses.
  template <class T>
  asio::awaitable<std::optional<T>> unless_ended(asio::awaitable<T> work) {
    struct Slot {
      std::optional<T> value;
      std::exception_ptr failure;
      bool done = false;
    };
    // Every value is named before it meets a co_await: gcc 12 mishandles
    // temporaries inside a co_await expression.
    auto slot = std::make_shared<Slot>();
    auto state = state_;
    auto finished = [state, slot](std::exception_ptr failure, T value) {
      state->changed.update([&] {
        if (failure)
          slot->failure = failure;
        else
          slot->value = std::move(value);
        slot->done = true;
      });
    };
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, std::move(work), std::move(finished));
    auto over = [state, slot] { return slot->done || failing(*state); };
    co_await state->changed.wait(over);
    std::lock_guard lock(state->changed.mutex());
    if (failing(*state)) co_return std::nullopt;
    if (slot->failure) std::rethrow_exception(slot->failure);
    co_return std::move(slot->value);
  }

  // Waits `length`, or less when the process fails meanwhile.
  asio::awaitable<void> pause(std::chrono::milliseconds length);

 private:
  struct State {
    explicit State(platform::Child c) : child(std::move(c)) {}
    platform::Child child;                       // guarded by changed.mutex()
    std::optional<platform::ExitStatus> status;  // guarded by changed.mutex()
    net::AsyncCondition changed;
    std::optional<asio::posix::stream_descriptor> exit_fd;
  };
  // Reaps the process if it has ended; the caller holds the mutex.
  static void look(State& state);
  static bool failing(const State& state) { return state.status && !state.status->success(); }
  static void watch(const std::shared_ptr<State>& state);

  pid_t pid_ = -1;
  std::shared_ptr<State> state_;
};

}  // namespace kestro::zoduz
