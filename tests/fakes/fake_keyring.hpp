// The user's keyring: one kept value, asked for and stored as the Secret
// Service does, with the faults a test sets. A held keyring answers no call
// until released (a daemon that is slow or hangs); a held prompt keeps an
// unlock, or the making of a default collection, waiting until the test
// answers it. As the Secret Service, it keeps a value only in an existing,
// unlocked default collection. Each start of the application
// talks to it through a session of its own, while the keyring and its value
// live on for the next start. Nothing cancels a call: as with the real one, a
// call still waiting when its caller goes ends by itself.
#pragma once

#include <algorithm>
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
  // A locked collection: its value is hidden, and an unlock shows a prompt.
  void lock() {
    std::lock_guard lk(mutex_);
    locked_ = true;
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
  // The prompt stays up until answered: unlocked or dismissed.
  void hold_prompt() {
    std::lock_guard lk(mutex_);
    prompt_ = Prompt::up;
  }
  void answer_prompt(bool unlock) {
    {
      std::lock_guard lk(mutex_);
      prompt_ = unlock ? Prompt::unlocks : Prompt::dismissed;
    }
    changed_.notify_all();
  }
  // A daemon without a default collection (no login keyring): nothing can
  // be kept until one is made, and making one shows a prompt.
  void remove_collection() {
    std::lock_guard lk(mutex_);
    collection_ = false;
  }
  // Unlocked by the user elsewhere (the desktop's passwords tool).
  void unlock_elsewhere() {
    std::lock_guard lk(mutex_);
    locked_ = false;
  }

  std::optional<std::string> kept() const {
    std::lock_guard lk(mutex_);
    return value_;
  }
  bool locked() const {
    std::lock_guard lk(mutex_);
    return locked_;
  }
  int lookups() const {
    std::lock_guard lk(mutex_);
    return lookups_;
  }
  int stores() const {
    std::lock_guard lk(mutex_);
    return stores_;
  }
  int unlocks() const {
    std::lock_guard lk(mutex_);
    return unlocks_;
  }
  int creates() const {
    std::lock_guard lk(mutex_);
    return creates_;
  }
  // Prompts shown to the user, of either kind.
  int prompts() const {
    std::lock_guard lk(mutex_);
    return prompts_;
  }
  // Calls that have begun and not yet ended.
  int calls_running() const {
    std::lock_guard lk(mutex_);
    return running_;
  }
  // The most calls that were running at once.
  int most_running() const {
    std::lock_guard lk(mutex_);
    return most_running_;
  }
  // Waits (in a test's own thread) until `n` calls have begun in all.
  void wait_for_calls(int n) {
    std::unique_lock lk(mutex_);
    changed_.wait(lk, [&] { return lookups_ + stores_ + unlocks_ + creates_ >= n; });
  }

  // What one start of the application is given as its keyring.
  std::shared_ptr<platform::Keyring> session() { return std::make_shared<Session>(shared_from_this()); }

 private:
  enum class Prompt { unlocks, dismissed, up };

  class Session : public platform::Keyring {
   public:
    explicit Session(std::shared_ptr<FakeKeyring> keyring) : keyring_(std::move(keyring)) {}
    platform::KeyringAnswer lookup() override { return keyring_->lookup(); }
    platform::KeyringAnswer store(const std::string& value) override { return keyring_->store(value); }
    platform::KeyringAnswer unlock() override { return keyring_->unlock(); }
    platform::KeyringAnswer create_default() override { return keyring_->create_default(); }

   private:
    std::shared_ptr<FakeKeyring> keyring_;
  };

  // Counts a call as running for its whole length.
  struct Running {
    FakeKeyring& k;
    explicit Running(FakeKeyring& keyring) : k(keyring) { k.most_running_ = std::max(k.most_running_, ++k.running_); }
    ~Running() {
      --k.running_;
      k.changed_.notify_all();
    }
  };

  platform::KeyringAnswer lookup() {
    std::unique_lock lk(mutex_);
    ++lookups_;
    Running running(*this);
    if (auto failed = fault(lk)) return *failed;
    if (locked_) return {Kind::locked, "the keyring is locked and may hold the store key"};
    if (!value_) return {Kind::gone, "the keyring holds no store key"};
    return {Kind::value, *value_};
  }

  platform::KeyringAnswer store(const std::string& value) {
    std::unique_lock lk(mutex_);
    ++stores_;
    Running running(*this);
    if (auto failed = fault(lk)) return *failed;
    if (!collection_) return {Kind::no_collection, "the keyring has no default collection to keep the store key in"};
    if (locked_) return {Kind::locked, "the keyring's default collection is locked"};
    value_ = value;
    return {Kind::value, value};
  }

  platform::KeyringAnswer unlock() {
    std::unique_lock lk(mutex_);
    ++unlocks_;
    Running running(*this);
    changed_.notify_all();
    if (auto failed = fault(lk)) return *failed;
    if (!locked_) return {Kind::value, {}};
    if (!prompt(lk)) return {Kind::declined, "the keyring was not unlocked"};
    locked_ = false;
    return {Kind::value, {}};
  }

  platform::KeyringAnswer create_default() {
    std::unique_lock lk(mutex_);
    ++creates_;
    Running running(*this);
    changed_.notify_all();
    if (auto failed = fault(lk)) return *failed;
    if (collection_) return {Kind::value, {}};
    if (!prompt(lk)) return {Kind::declined, "no default collection was made in the keyring"};
    collection_ = true;
    return {Kind::value, {}};
  }

  // Shows the prompt; whether the user granted it.
  bool prompt(std::unique_lock<std::mutex>& lk) {
    ++prompts_;
    changed_.wait(lk, [&] { return prompt_ != Prompt::up; });
    return prompt_ != Prompt::dismissed;
  }

  std::optional<platform::KeyringAnswer> fault(std::unique_lock<std::mutex>& lk) {
    changed_.notify_all();
    changed_.wait(lk, [&] { return !held_; });
    if (calls_until_working_ == 0) mode_ = Mode::working;
    if (calls_until_working_ > 0) --calls_until_working_;
    if (mode_ == Mode::absent)
      return platform::KeyringAnswer{Kind::absent, "no secret service on the session bus, and none can be started"};
    if (mode_ == Mode::unavailable) return platform::KeyringAnswer{Kind::unavailable, "Timeout was reached"};
    return std::nullopt;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Mode mode_ = Mode::working;
  int calls_until_working_ = -1;  // -1: the mode lasts
  std::optional<std::string> value_;
  bool locked_ = false;
  bool collection_ = true;
  bool held_ = false;
  Prompt prompt_ = Prompt::unlocks;
  int lookups_ = 0;
  int stores_ = 0;
  int unlocks_ = 0;
  int creates_ = 0;
  int prompts_ = 0;
  int running_ = 0;
  int most_running_ = 0;
};

}  // namespace kestro::testing
