// The user's keyring: one kept value, asked for and stored as the Secret
// Service does, with the faults a test sets. A held keyring answers no call
// until released (a daemon that is slow or hangs). Each start of the
// application talks to it through a session of its own; a cancelled session
// fails every call at once, as the real one does after its cancellable fired,
// while the keyring and its value live on for the next start.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "platform/keyring.hpp"

namespace kestro::testing {

class FakeKeyring : public std::enable_shared_from_this<FakeKeyring> {
 public:
  using Kind = platform::KeyringAnswer::Kind;

  // `working`: the calls are answered from the kept value. `absent`: no secret
  // service on the bus. `unavailable`: one exists but fails every call.
  enum class Mode { working, absent, unavailable };

  void set_mode(Mode mode, int calls_until_working = -1) {
    std::lock_guard lk(mutex_);
    mode_ = mode;
    calls_until_working_ = calls_until_working;
  }
  void keep(std::optional<std::string> value) {
    std::lock_guard lk(mutex_);
    value_ = std::move(value);
  }
  void hold() {
    std::lock_guard lk(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lk(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  std::optional<std::string> kept() const {
    std::lock_guard lk(mutex_);
    return value_;
  }
  int lookups() const {
    std::lock_guard lk(mutex_);
    return lookups_;
  }
  int stores() const {
    std::lock_guard lk(mutex_);
    return stores_;
  }

  // What one start of the application is given as its keyring.
  std::shared_ptr<platform::Keyring> session() { return std::make_shared<Session>(shared_from_this()); }

 private:
  class Session : public platform::Keyring {
   public:
    explicit Session(std::shared_ptr<FakeKeyring> keyring) : keyring_(std::move(keyring)) {}
    platform::KeyringAnswer lookup() override { return keyring_->lookup(cancelled_); }
    platform::KeyringAnswer store(const std::string& value) override { return keyring_->store(value, cancelled_); }
    void cancel() override {
      {
        std::lock_guard lk(keyring_->mutex_);
        cancelled_ = true;
      }
      keyring_->changed_.notify_all();
    }

   private:
    std::shared_ptr<FakeKeyring> keyring_;
    bool cancelled_ = false;  // under the keyring's mutex
  };

  platform::KeyringAnswer lookup(const bool& cancelled) {
    std::unique_lock lk(mutex_);
    ++lookups_;
    if (auto failed = fault(lk, cancelled)) return *failed;
    if (!value_) return {Kind::nothing, {}};
    return {Kind::value, *value_};
  }

  platform::KeyringAnswer store(const std::string& value, const bool& cancelled) {
    std::unique_lock lk(mutex_);
    ++stores_;
    if (auto failed = fault(lk, cancelled)) return *failed;
    value_ = value;
    return {Kind::value, value};
  }

  std::optional<platform::KeyringAnswer> fault(std::unique_lock<std::mutex>& lk, const bool& cancelled) {
    changed_.wait(lk, [&] { return !held_ || cancelled; });
    if (cancelled) return platform::KeyringAnswer{Kind::unavailable, "Operation was cancelled"};
    if (calls_until_working_ == 0) mode_ = Mode::working;
    if (calls_until_working_ > 0) --calls_until_working_;
    if (mode_ == Mode::absent)
      return platform::KeyringAnswer{Kind::absent, "The name org.freedesktop.secrets was not provided by any .service files"};
    if (mode_ == Mode::unavailable)
      return platform::KeyringAnswer{Kind::unavailable, "Timeout was reached"};
    return std::nullopt;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Mode mode_ = Mode::working;
  int calls_until_working_ = -1;  // -1: the mode lasts
  std::optional<std::string> value_;
  bool held_ = false;
  int lookups_ = 0;
  int stores_ = 0;
};

}  // namespace kestro::testing
