#include "util/runtime.hpp"

#include "util/waiter_parking.hpp"

#include <cstdio>

namespace kestro::util {
namespace {

// Enough for the chains a dropped task sets off (its frame's unwinding, then
// what the frame held); what a longer chain posts goes with the contexts. An
// io_context does not tell whether dropping its queue found anything, so the
// passes cannot go on exactly until one finds nothing.
constexpr int drop_passes = 4;

}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking_threads) : blocking_(blocking_threads) {
  on_uncaught_ = [](const std::string& what) { std::fprintf(stderr, "background task failed: %s\n", what.c_str()); };
  if (workers == 0) workers = 1;
  for (unsigned i = 0; i < workers; ++i) {
    contexts_.push_back(std::make_unique<WorkerContext>());
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
    worker_executors_.push_back(contexts_.back()->get_executor());
  }
  for (auto& context : contexts_) workers_.emplace_back([&context = *context] { context.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::set_uncaught_handler(std::function<void(const std::string&)> handler) {
  on_uncaught_ = std::move(handler);
}

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(io(), std::move(task), [this](std::exception_ptr e) {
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
  guards_.clear();
  for (auto& context : contexts_) context->stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  blocking_.stop();
  blocking_.join();
  // A task waiting for a job still queued there is held by that job: it
  // unwinds, with the rest, while every context is whole.
  blocking_.drop_pending();
  // Tasks waiting for a lock or a condition are dropped before any frame
  // unwinds, so no lock is handed to a task that would then be dropped.
  for (auto& context : contexts_) asio::use_service<WaiterParking>(*context).drop_all();
  // A dropped task of one context may own a socket or a timer of another:
  // every context drops its tasks before any context is taken apart. A
  // dropped coroutine has its frame unwound by a handler it posts to its own
  // context, and what that frees may post again: a few passes follow.
  for (int pass = 0; pass < drop_passes; ++pass)
    for (auto& context : contexts_) context->drop_pending();
}

}  // namespace kestro::util
