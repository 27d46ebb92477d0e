/*
 * Runs the given function on a new pthread with the larger stack and waits for it to end.
 */
#include "context/big_stack.hpp"

#include <pthread.h>

namespace kestro::context {
namespace {

void* trampoline(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

std::expected<void, std::string> run_on_big_stack_void(const std::function<void()>& work) {
  const std::string failure = "unable to create thread with 8MiB stack";
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::unexpected(failure);
  pthread_t thread;
  int rc = pthread_attr_setstacksize(&attr, big_stack_bytes);
  // Only the address of work is passed; the join below keeps the caller here, and so work alive,
  // until the thread is done.
  if (rc == 0) rc = pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&work));
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(failure);
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace kestro::context
