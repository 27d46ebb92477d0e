// Coroutines that wait outside every context's queue. A task waiting for an
// async lock or a condition is a handler kept by what it waits for, which a
// context's shut-down does not reach: left there, its frame would outlive the
// run time and unwind later by posting to a context already gone. Each such
// waiter is therefore also listed with the parking of its executor's context,
// a service of that context, which drops it when the context shuts down,
// while every context is still whole. Whoever would have resumed it later
// finds it gone and passes it by.
#pragma once

#include "util/asio.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace kestro::util {

class WaiterParking;

// One parked waiter, shared by what it waits for and its context's parking.
class ParkedWaiter {
 public:
  ParkedWaiter(std::move_only_function<void()> resume, WaiterParking& parking)
      : resume_(std::move(resume)), parking_(&parking) {}
  ParkedWaiter(const ParkedWaiter&) = delete;
  ParkedWaiter& operator=(const ParkedWaiter&) = delete;

  // Resumes the waiter through its executor. False when its context has
  // dropped it: nobody is left to resume.
  bool resume();

 private:
  friend class WaiterParking;
  // Destroys the waiting handler unless it was resumed; true when it did.
  bool drop();

  std::mutex mutex_;  // guards resume_
  std::move_only_function<void()> resume_;
  WaiterParking* parking_;
};

class WaiterParking final : public asio::execution_context::service {
 public:
  using key_type = WaiterParking;
  static inline asio::execution_context::id id;

  explicit WaiterParking(asio::execution_context& context) : asio::execution_context::service(context) {}
  ~WaiterParking() override { drop_all(); }

  // Drops every waiter parked now; returns how many there were. The frames
  // unwind through handlers posted to their own context.
  std::size_t drop_all();

 private:
  friend class ParkedWaiter;
  template <class Handler>
  friend std::shared_ptr<ParkedWaiter> park(Handler handler);

  void shutdown() override { drop_all(); }
  void enlist(const std::shared_ptr<ParkedWaiter>& waiter);
  void forget(ParkedWaiter* waiter);

  std::mutex mutex_;  // guards waiters_
  std::unordered_map<ParkedWaiter*, std::shared_ptr<ParkedWaiter>> waiters_;
};

// Parks `handler` with its executor's context; ParkedWaiter::resume() posts
// it to that executor.
template <class Handler>
std::shared_ptr<ParkedWaiter> park(Handler handler) {
  auto& context = asio::query(asio::get_associated_executor(handler), asio::execution::context);
  auto& parking = asio::use_service<WaiterParking>(context);
  auto waiter = std::make_shared<ParkedWaiter>(
      [handler = std::move(handler)]() mutable { asio::post(std::move(handler)); }, parking);
  parking.enlist(waiter);
  return waiter;
}

}  // namespace kestro::util
