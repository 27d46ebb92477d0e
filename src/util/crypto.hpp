// Cryptographic building blocks over OpenSSL.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestro::util {

inline constexpr std::size_t aes_key_bytes = 32;
inline constexpr std::size_t gcm_nonce_bytes = 12;
inline constexpr std::size_t gcm_tag_bytes = 16;

// AES-256-GCM. The sealed form is nonce || ciphertext || tag, with a fresh
// random nonce for every call; `aad` is authenticated but not stored.
std::expected<std::string, std::string> aes_gcm_seal(std::string_view key, std::string_view plain,
                                                     std::string_view aad);
std::expected<std::string, std::string> aes_gcm_open(std::string_view key, std::string_view sealed,
                                                     std::string_view aad);

std::string sha256(std::string_view data);
// Lower-case hex SHA-256 of a file, read in pieces; fails with the system's text.
std::expected<std::string, std::string> sha256_of_file(const std::filesystem::path& file);
std::string hmac_md5(std::string_view key, std::string_view data);
std::string hmac_sha1(std::string_view key, std::string_view data);
// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);
// Standard Base64 with padding, read strictly: no blanks, line breaks or
// stray bits, so every byte string has one spelling; an empty text is refused.
std::expected<std::string, std::string> base64_decode(std::string_view text);
std::string to_hex(std::string_view bytes);

inline constexpr std::size_t ed25519_public_key_bytes = 32;
inline constexpr std::size_t ed25519_signature_bytes = 64;

// True only when `signature` (64 bytes) is a valid Ed25519 signature of
// `message` under the raw 32-byte `public_key`; any malformed input is false.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

// The 64-byte BLAKE2b-512 digest.
std::string blake2b512(std::string_view data);

}  // namespace kestro::util
