// The key that protects the store files at rest. It lives in the Secret
// Service (the user's keyring) when one answers on the session bus, else in a
// 0600 key file in the application's config folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kestro::platform {

class SecretKeySource {
 public:
  // `key_file`: where the fall-back key lives. `use_keyring`: try the Secret
  // Service first (off in tests and when no session bus is set).
  SecretKeySource(std::filesystem::path key_file, bool use_keyring);

  // The 32-byte key; created on first use. Fails with a text when neither
  // place can give or keep one.
  std::expected<std::string, std::string> get_or_create() const;

  // Whether a session bus is configured at all (without it libsecret would
  // try to start one).
  static bool keyring_configured();

 private:
  std::filesystem::path key_file_;
  bool use_keyring_;
};

}  // namespace kestro::platform
