// Running one piece of work on a thread of its own with an 8 MiB stack, while
// the caller waits: building the application context needs more stack than a
// main thread may have left.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

namespace kestro::context {

inline constexpr std::size_t big_stack_bytes = std::size_t{8} << 20;

// Fails with "unable to create thread with 8MiB stack" when no such thread
// can be started; `work` then has not run.
std::expected<void, std::string> run_on_big_stack_void(const std::function<void()>& work);

template <class F>
auto run_on_big_stack(F&& fn) -> std::expected<std::invoke_result_t<F&>, std::string> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    return run_on_big_stack_void([&] { fn(); });
  } else {
    std::optional<R> result;
    auto started = run_on_big_stack_void([&] { result.emplace(fn()); });
    if (!started) return std::unexpected(std::move(started).error());
    return std::move(*result);
  }
}

}  // namespace kestro::context
