// Running one of the start-up's coroutines on a headless application, as the
// tests do, and waiting for its result on the calling thread.
#pragma once

#include <boost/asio/use_future.hpp>

#include "shell/app.hpp"
#include "util/asio.hpp"

namespace kestro::bench {

template <class T>
T run_on(shell::App& app, asio::awaitable<T> task) {
  return asio::co_spawn(app.runtime().io(), std::move(task), asio::use_future).get();
}

}  // namespace kestro::bench
