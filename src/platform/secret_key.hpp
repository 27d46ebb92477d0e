// The key that protects the store files at rest. It lives in the user's
// keyring when one answers, else in a 0600 key file in the application's
// config folder.
//
// A keyring that exists but cannot be asked now (its daemon still starting at
// log-in, out of descriptors, timing out, locked) is an error of this attempt
// whenever files sealed with the key may exist: a new key would leave them
// unreadable, and a key file once written is used at every later start, so
// the keyring's key would never be asked for again. The key file serves only
// where nothing has been sealed yet, or where no secret service has come for
// a while although sealed files exist.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/keyring.hpp"

namespace kestro::platform {

struct KeyringTimings {
  // How long one attempt waits for the keyring in all; a call still running
  // then goes on, and the next attempt takes its answer.
  std::chrono::milliseconds wait{3000};
  // The pause before a keyring that failed is asked again within that wait.
  std::chrono::milliseconds retry_pause{250};
  // How long a secret service nobody provides is waited for while files
  // sealed with its key exist; after that the key file serves.
  std::chrono::milliseconds absent_grace{std::chrono::minutes(2)};
};

// Whether files sealed with the key in use may exist; a text when that cannot
// be told now.
using SealedFilesCheck = std::function<std::expected<bool, std::string>()>;

class SecretKeySource {
 public:
  // `key_file`: where the fall-back key lives. `keyring`: null where none is
  // to be used (no session bus, tests).
  SecretKeySource(std::filesystem::path key_file, std::shared_ptr<Keyring> keyring, KeyringTimings timings = {});
  ~SecretKeySource();
  SecretKeySource(const SecretKeySource&) = delete;
  SecretKeySource& operator=(const SecretKeySource&) = delete;

  // The 32-byte key; created on first use. Fails with a text when it cannot
  // be had now, or when no place can keep a new one.
  std::expected<std::string, std::string> get_or_create(const SealedFilesCheck& sealed_files_exist);

  void set_timings(KeyringTimings timings);

 private:
  enum class Call { lookup, store };
  KeyringAnswer ask(Call call, const std::string& value);
  std::expected<std::string, std::string> from_key_file();
  bool absent_for_good();

  std::filesystem::path key_file_;
  std::shared_ptr<Keyring> keyring_;

  // One keyring call at a time runs on its own thread, so a slow keyring
  // holds an attempt no longer than the wait.
  std::mutex mutex_;
  std::condition_variable changed_;
  KeyringTimings timings_;
  std::thread worker_;
  bool running_ = false;
  Call running_call_ = Call::lookup;
  std::optional<KeyringAnswer> late_answer_;  // of `running_call_`, not yet taken
  bool closing_ = false;
  std::optional<std::chrono::steady_clock::time_point> absent_since_;  // first told so while sealed files exist
};

}  // namespace kestro::platform
