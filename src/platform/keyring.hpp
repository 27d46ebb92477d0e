// The user's keyring as the store key needs it: one value, asked for and kept.
// The system's keyring speaks to the Secret Service on the session bus; tests
// put in a fake that fails or is slow.
#pragma once

#include <memory>
#include <string>

namespace kestro::platform {

struct KeyringAnswer {
  enum class Kind {
    value,        // the keyring answered; `text` is what it holds (or now keeps)
    nothing,      // the keyring answered and holds no value (a locked one may say so too)
    absent,       // no secret service exists at all
    unavailable,  // a secret service exists but could not be asked this time
  };
  Kind kind;
  std::string text;  // the value, or why the keyring could not be asked
};

class Keyring {
 public:
  virtual ~Keyring() = default;
  // Both block until the keyring answers or fails.
  virtual KeyringAnswer lookup() = 0;
  virtual KeyringAnswer store(const std::string& value) = 0;
  // Ends a call in progress and makes later ones fail at once (at shutdown).
  virtual void cancel() = 0;
};

// The Secret Service of the session bus.
std::shared_ptr<Keyring> system_keyring();

// Whether a session bus is configured at all (without it libsecret would
// try to start one).
bool keyring_configured();

}  // namespace kestro::platform
