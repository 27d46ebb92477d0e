// Runs a coroutine on a run time from a test's own thread and waits for its
// result (or its exception).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <utility>

#include "util/runtime.hpp"

namespace kestro::testing {

template <class T>
T run_task(util::Runtime& runtime, asio::awaitable<T> task) {
  return asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
}

}  // namespace kestro::testing
