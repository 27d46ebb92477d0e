// The user's keyring as the store key needs it: one value, asked for and kept.
// The system's keyring speaks to the Secret Service on the session bus; tests
// put in a fake that fails or is slow.
//
// What the keyring is in is told from its own answers: whether a session bus
// can be reached, whether anybody provides (or can start) the secret service
// on it, whether the item is there and whether a collection is locked.
#pragma once

#include <memory>
#include <string>

namespace kestro::platform {

struct KeyringAnswer {
  enum class Kind {
    value,        // the keyring answered; `text` is what it holds (or now keeps)
    gone,         // the keyring answered: it holds no value, and nothing in it is locked
    locked,       // the value is in a locked collection, or may be (nothing found, a collection locked)
    no_collection,  // there is no default collection to keep a value in
    declined,     // the user dismissed the keyring's prompt
    absent,       // no session bus, or no secret service on it and none can be started
    unavailable,  // a secret service exists but could not be asked this time
  };
  Kind kind;
  std::string text;  // the value, or why the keyring could not give it
};

class Keyring {
 public:
  virtual ~Keyring() = default;
  // Each blocks until the keyring answers or fails. A call that is never
  // answered is left to end by itself: nothing cancels it.
  //
  // The value, without unlocking or prompting.
  virtual KeyringAnswer lookup() = 0;
  // Keeps `value` in the default collection where one exists and is
  // unlocked; never makes a collection and never asks to unlock one.
  virtual KeyringAnswer store(const std::string& value) = 0;
  // Asks the keyring to unlock its locked collections (the default one or
  // another: any may hide the value), which shows the desktop's own prompt;
  // `value` (with no text) once one is unlocked or none is locked, `declined`
  // when the user unlocked none.
  virtual KeyringAnswer unlock() = 0;
  // Asks the keyring to make a default collection, which shows the desktop's
  // own prompt; `value` (with no text) once there is one, `declined` when the
  // user did not make it.
  virtual KeyringAnswer create_default() = 0;
};

// The Secret Service of the session bus (wherever GLib finds that bus). One
// session with the service serves every call while the bus connection and the
// service's daemon stay the same.
std::shared_ptr<Keyring> system_keyring();

}  // namespace kestro::platform
