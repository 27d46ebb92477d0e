// Release signatures. The public key is the Base64 form of a two-line key
// file (an untrusted comment, then "Ed", an 8-byte key id and the 32-byte
// Ed25519 key in Base64). A signature is the Base64 form of a four-line file:
// an untrusted comment; the algorithm ("Ed": Ed25519 over the file itself,
// "ED": over the file's BLAKE2b-512 digest), the key id and the 64-byte
// signature; a trusted comment; and a global signature over the signature
// followed by the trusted comment's text. Anything else is refused.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kestro::shell::facilities {

struct UpdatePublicKey {
  std::string key_id;  // 8 bytes
  std::string key;     // 32 bytes
};

struct UpdateSignature {
  bool prehashed = false;  // "ED": the signed message is the BLAKE2b-512 digest
  std::string key_id;      // 8 bytes
  std::string signature;   // 64 bytes
  std::string trusted_comment;  // the text after "trusted comment: "
  std::string global_signature;  // 64 bytes
};

std::expected<UpdatePublicKey, std::string> parse_update_public_key(std::string_view setting);
std::expected<UpdateSignature, std::string> parse_update_signature(std::string_view text);

// Checks `data` against `signature` (the manifest's Base64 text) under the
// configured key; the error says which part does not hold.
std::expected<void, std::string> verify_update_signature(std::string_view public_key_setting, std::string_view data,
                                                         std::string_view signature);

}  // namespace kestro::shell::facilities
