// Signs update files the way the release tooling does, with an Ed25519 key
// pair made for each signer (so every test run has its own key): the public
// key as the Base64 form of a two-line key file and signatures as the
// Base64 form of a four-line signature file. Options produce the damaged
// forms that a verifier has to refuse.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/crypto.hpp"

namespace kestro::fakes {

using util::base64_encode;

struct SignOptions {
  bool prehashed = true;  // "ED": over the BLAKE2b-512 digest; false: "Ed", over the file
  std::string trusted_comment = "timestamp:1700000000\tfile:release.zip";
  // Written into the file in place of what was signed.
  std::optional<std::string> written_key_id;           // 8 bytes
  std::optional<std::string> written_algorithm;        // 2 bytes
  std::optional<std::string> written_trusted_comment;  // covered by the global signature no more
};

class TestSigner {
 public:
  TestSigner();
  ~TestSigner();
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  const std::string& key_id() const { return key_id_; }  // 8 bytes
  std::string public_key_setting() const;
  std::string sign(std::string_view data, const SignOptions& options = {}) const;

  // A plain Ed25519 signature of `message`.
  std::string raw_signature(std::string_view message) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  std::string key_id_;
  std::string public_key_;  // 32 bytes
};

}  // namespace kestro::fakes
