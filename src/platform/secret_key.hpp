// The key that protects the store files at rest. It lives in the user's
// keyring; a 0600 key file in the application's config folder stands in only
// while nothing is sealed yet and the keyring cannot take a key, and it moves
// into the keyring's default collection once that exists and is unlocked:
// tried once a start (again after a pause that grows), never with a prompt.
//
// While files sealed with the keyring's key exist, a keyring that cannot give
// it (no bus yet, its daemon still starting, out of descriptors, locked) is an
// error of this attempt, for as long as it lasts: a new key would leave them
// unreadable. Only a keyring that answers it holds no key and has nothing
// locked has lost it for good; then a new key is made in it.
//
// Where the key stands is one `KeyState` (platform/key_state.hpp), moved only
// by what the keyring answers; the keyring's prompts (to unlock, to make a
// default collection for a new key) are shown at most until the user dismisses
// one, in a run. The keyring is asked in the background, one request at a
// time, and no caller needs to wait for it: while the key is not there, a
// caller that must not wait is told so at once. Nothing waits for a request at the end either,
// and nothing is cancelled into the keyring's prompt: a call still running is
// left to end by itself, and owns what it uses.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/key_state.hpp"
#include "platform/keyring.hpp"

namespace kestro::platform {

struct KeyringTimings {
  // How long a caller that may wait (never the main thread or a run-time
  // worker) waits for the keyring in all; a request still running then goes
  // on, and a later call takes its answer.
  std::chrono::milliseconds wait{3000};
  // The pause before a keyring that failed is asked again within that wait.
  std::chrono::milliseconds retry_pause{250};
  // When a stand-in key file that did not move into the keyring is moved
  // again at this start.
  MovePauses moves;
};

// Whether a caller may wait for the keyring (up to the timings' wait). Only a
// page's load waits, and it asks again whatever the keyring said last; the
// application's own opens (`none`) leave a cause that does not pass by itself
// (a dismissed prompt, a damaged key) alone.
enum class KeyWait { none, bounded };

// Whether files sealed with the key in use may exist; a text when that cannot
// be told now. Called on the request's own thread.
using SealedFilesCheck = std::function<std::expected<bool, std::string>()>;

// How the text of a key that is not there yet, but comes, begins.
inline constexpr std::string_view key_not_yet_prefix = "the store is not available yet: ";

class SecretKeySource {
 public:
  // `key_file`: where the stand-in key lives. `keyring`: null where none is
  // to be used (tests, the headless demo).
  SecretKeySource(std::filesystem::path key_file, std::shared_ptr<Keyring> keyring, KeyringTimings timings = {});
  ~SecretKeySource();
  SecretKeySource(const SecretKeySource&) = delete;
  SecretKeySource& operator=(const SecretKeySource&) = delete;

  // The 32-byte key. While it is not there, a request to the keyring is on
  // its way (one at a time) and the call fails with a text that says why;
  // texts of a state that passes begin with `key_not_yet_prefix`.
  std::expected<std::string, std::string> get_or_create(const SealedFilesCheck& sealed_files_exist,
                                                        KeyWait wait = KeyWait::none);

  // What a request did that the user must hear of (a key that was lost and
  // made anew, a key file moved into the keyring), once.
  std::optional<std::string> take_notice();

  // Whether the key now in use replaced one the keyring had lost.
  bool replaced_lost_key() const;

  // Whether a request to the keyring is on its way (one that moves the key
  // file into the keyring among them).
  bool asking() const;

  // Whether a key that is not there may come without a page asking again.
  bool key_comes_by_itself() const;

  // `ready` is called once, as soon as the key is there (at once when it is),
  // on whichever thread brought it and under the source's lock: it may only
  // hand work on (post it), never call back into the source. Not called once
  // the source is gone.
  void when_key(std::function<void()> ready);

  KeyState state() const;

  void set_timings(KeyringTimings timings);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestro::platform
