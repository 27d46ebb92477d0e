#include "util/runtime.hpp"

#include <cstdio>

namespace kestro::util {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
  on_uncaught_ = [](const std::string& what) { std::fprintf(stderr, "background task failed: %s\n", what.c_str()); };
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::set_uncaught_handler(std::function<void(const std::string&)> handler) {
  on_uncaught_ = std::move(handler);
}

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(io_, std::move(task), [this](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      on_uncaught_(ex.what());
    } catch (...) {
      on_uncaught_("unknown exception");
    }
  });
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  blocking_.stop();
  blocking_.join();
}

}  // namespace kestro::util
